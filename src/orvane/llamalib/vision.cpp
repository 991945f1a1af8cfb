// The vision slot's operations. Loading a vision model, describing images and the
// download of the recommended vision model come with the multimodal subsystem; until
// then the slot stays empty and the background vision task reports that it has nothing
// to fetch with.
#include "orvane/llamalib/service.h"

namespace pelto::orvane::llamalib {

base::Status Service::AutoDownloadRecommendedVLModel(const base::Ctx&) {
  return base::Fail("vision models are not part of this build");
}

}  // namespace pelto::orvane::llamalib
