target_sources(velmora-tamberline-cuda PRIVATE
  src/device/driver.cpp
  src/device/scan_plan.cpp
  src/device/temporary_file.cpp
  src/device/scanner.cpp
  src/device/scan.cpp
  src/device/tune.cpp
  src/device/describe.cpp
)
