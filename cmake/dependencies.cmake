# Every dependency comes from Debian 12's packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(kz_asio INTERFACE)
target_include_directories(kz_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# asio picks aligned_alloc or operator new by whether a standard header came before it, so translation
# units that include asio first would pair one allocator with the other's free: one choice everywhere.
target_compile_definitions(kz_asio INTERFACE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC
  $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1>)
target_link_libraries(kz_asio INTERFACE Threads::Threads)

find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(cppzmq QUIET)
find_package(zstd QUIET)
find_package(HDF5 QUIET COMPONENTS C)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

find_package(Armadillo QUIET)
add_library(kz_arma INTERFACE)
if(Armadillo_FOUND OR ARMADILLO_FOUND)
  target_include_directories(kz_arma SYSTEM INTERFACE ${ARMADILLO_INCLUDE_DIRS})
  target_link_libraries(kz_arma INTERFACE ${ARMADILLO_LIBRARIES})
endif()

# wx base only, for the core (console applications work with it)
find_package(wxWidgets 3.2 REQUIRED COMPONENTS base)
add_library(kz_wxbase INTERFACE)
target_include_directories(kz_wxbase SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(kz_wxbase INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(kz_wxbase INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(kz_wxbase INTERFACE ${wxWidgets_LIBRARIES})

# the GUI libraries, for windows
unset(wxWidgets_LIBRARIES)
find_package(wxWidgets 3.2 REQUIRED COMPONENTS stc core base)
add_library(kz_wx INTERFACE)
target_include_directories(kz_wx SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(kz_wx INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(kz_wx INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(kz_wx INTERFACE ${wxWidgets_LIBRARIES})

find_package(OpenCV QUIET COMPONENTS core imgproc imgcodecs)
add_library(kz_opencv INTERFACE)
if(OpenCV_FOUND)
  target_link_libraries(kz_opencv INTERFACE opencv_core opencv_imgproc opencv_imgcodecs)
else()
  find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
  if(OPENCV_INCLUDE_DIR)
    foreach(m core imgproc imgcodecs)
      find_library(OPENCV_${m}_LIBRARY opencv_${m} REQUIRED)
      target_link_libraries(kz_opencv INTERFACE ${OPENCV_${m}_LIBRARY})
    endforeach()
    target_include_directories(kz_opencv SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
  endif()
endif()

find_program(KZ_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
