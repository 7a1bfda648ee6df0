// The thread checker cannot see the synchronisation of OpenCV's worker pool (TBB), so the camera tests
// keep OpenCV's own work on the calling thread.

#include <opencv2/core/utility.hpp>

namespace {

const bool kOpenCvOnCallingThread = [] {
    cv::setNumThreads(1);
    return true;
}();

} // namespace
