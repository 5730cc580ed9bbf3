#pragma once

// Functions the stand-in exports beyond the driver's own, for tests that look inside it. A test
// finds them with dlsym in the libcuda.so.1 its process loaded (see hooks.hpp for C++ helpers).

#ifdef __cplusplus
extern "C" {
#endif

// Resources acquired and not yet released. A resource still held when its context's last
// reference went stays counted.
struct VelmoraStandinLive {
    long long contexts;  // primary-context references: retains minus releases
    long long modules;
    long long device_allocations;
    long long host_allocations;
    long long events;
};

// The last kernel image cuModuleLoad read. The pointers stay valid until the next cuModuleLoad.
struct VelmoraStandinImage {
    const char* path;
    unsigned int mode;  // the file's permission bits when it was loaded
    const unsigned char* bytes;
    unsigned long long size;
};

// Fills *live; returns 0.
typedef int (*VelmoraStandinLiveFunction)(struct VelmoraStandinLive* live);
// Fills *image and returns 0, or returns 1 when no image has been loaded yet.
typedef int (*VelmoraStandinLastImageFunction)(struct VelmoraStandinImage* image);

#define VELMORA_STANDIN_LIVE "velmora_standin_live"
#define VELMORA_STANDIN_LAST_IMAGE "velmora_standin_last_image"

#ifdef __cplusplus
}
#endif
