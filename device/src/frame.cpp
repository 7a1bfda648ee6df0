#include "kz/frame.h"

namespace kz {

cv::Size QuarterSize(cv::Size full)
{
    return {(full.width + 3) / 4, (full.height + 3) / 4};
}

} // namespace kz
