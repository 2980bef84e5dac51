#pragma once
// Camera layer: the whole interface in one include, for the modules that drive
// cameras (the registry, the grabbers and the frame converters).

#include "camera/camera_parameters.h"
#include "camera/camera_runtime.h"
#include "camera/camera_types.h"
#include "camera/genicam_exception.h"
#include "camera/grab_result.h"
#include "camera/image_conversion.h"
#include "camera/instant_camera.h"
