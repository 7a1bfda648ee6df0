#pragma once

#include <string>

namespace kz::ui {

// The process-wide test information and the flags of the measurement workflow. UI thread only.
struct TestInfo {
    bool accepted = false;             // the operator pressed "Start" in the test-information form
    std::string sample_name;           // texts as typed, UTF-8
    std::string user_name;
    std::string volume;
    std::string flow_rate;             // parsed only by the run window
    std::string note;
    bool blank_made = false;           // a background image is installed in the camera sink
    bool create_background = false;    // the answer of the background prompt ("Ok" = true)
    bool save_original_image = false;  // the form's "Save Original Image" box
};

// The one record, made on first use and kept until the process ends.
TestInfo& GetTestInfo();

} // namespace kz::ui
