#include "kz/gpu/filters.h"

#include "stream_impl.h"

#include <opencv2/imgproc.hpp>

namespace kz::gpu {
namespace {

class MorphologyFilter final : public Filter {
public:
    MorphologyFilter(int op, int type, cv::Mat kernel, cv::Point anchor, int iterations)
        : op_(op), type_(type), kernel_(std::move(kernel)), anchor_(anchor), iterations_(iterations)
    {
    }

    void apply(const GpuMat& src, GpuMat& dst, Stream& stream) override
    {
        CV_Assert(src.type() == type_);
        // The settings are copied (the kernel's pixels are shared, never written), so work still pending
        // does not depend on the filter object.
        detail::EnqueueInto(dst, src.size(), src.type(), stream,
                            [s = detail::Mat(src), op = op_, kernel = kernel_, anchor = anchor_,
                             iterations = iterations_](cv::Mat& d) {
                                // Isolated: a view's border is its own, never the parent's pixels.
                                cv::morphologyEx(s, d, op, kernel, anchor, iterations,
                                                 cv::BORDER_CONSTANT | cv::BORDER_ISOLATED,
                                                 cv::morphologyDefaultBorderValue());
                            });
    }

private:
    const int op_;
    const int type_;
    const cv::Mat kernel_;
    const cv::Point anchor_;
    const int iterations_;
};

} // namespace

cv::Ptr<Filter> createMorphologyFilter(int op, int srcType, cv::InputArray kernel, cv::Point anchor, int iterations)
{
    CV_Assert(op >= cv::MORPH_ERODE && op <= cv::MORPH_BLACKHAT);
    CV_Assert(iterations >= 0);
    return cv::makePtr<MorphologyFilter>(op, srcType, kernel.getMat().clone(), anchor, iterations);
}

} // namespace kz::gpu
