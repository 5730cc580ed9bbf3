target_sources(velmora-tamberline-cuda PRIVATE
  src/health/nvml.cpp
  src/health/bus_id.cpp
  src/health/reader.cpp
  src/health/temperature_limit.cpp
)
