/*
 * Hands out one process-wide test record, built on first call.
 */
#include "kz/ui/test_info.h"

namespace kz::ui {

TestInfo& GetTestInfo()
{
    static TestInfo info;
    return info;
}

} // namespace kz::ui
