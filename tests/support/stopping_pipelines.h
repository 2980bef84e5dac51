#pragma once
// Heads of a recorder's "gst_pipeline" that make a real GStreamer 1.22
// pipeline stop taking frames, put in front of a working encoder part.

#include <string>

namespace car::test {

// The stream ends by itself at the third frame, as a muxer or an encoder that
// ends does: "identity" passes two frames and answers the third with
// end-of-stream; the source then sends the end of the stream down (the file
// is finished with two frames) and takes no more frames.
inline const std::string kEndingHead = "identity eos-after=3 ! ";

// The pipeline stalls without ending or failing: "identity" holds each frame
// until the pipeline's clock reaches its time plus an hour, so the first
// frame blocks the source's streaming thread and no later frame leaves the
// source. (Stopping the pipeline unblocks that wait at once.)
inline const std::string kStallingHead = "identity sync=true ts-offset=3600000000000 ! ";

}  // namespace car::test
