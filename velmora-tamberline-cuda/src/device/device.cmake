target_sources(velmora-tamberline-cuda PRIVATE
  src/device/driver.cpp
  src/device/scanner.cpp
)
