target_sources(velmora-tamberline-cuda PRIVATE src/device/placeholder.cpp)
