// Anchor of the platform-layer library; the layers themselves live in the
// folders beside this file.
namespace car::platform {
int layer_anchor() { return 0; }
}  // namespace car::platform
