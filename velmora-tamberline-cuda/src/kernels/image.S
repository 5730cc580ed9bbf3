/* The kernel image built by nvcc, carried as read-only bytes of the library. */

    .section .rodata.velmora_tamberline_kernel_image, "a", @progbits
    .balign 16
    .globl velmora_tamberline_kernel_image
    .hidden velmora_tamberline_kernel_image
    .type velmora_tamberline_kernel_image, @object
velmora_tamberline_kernel_image:
    .incbin VELMORA_KERNEL_IMAGE_PATH
velmora_tamberline_kernel_image_end:
    .size velmora_tamberline_kernel_image, velmora_tamberline_kernel_image_end - velmora_tamberline_kernel_image

    .balign 8
    .globl velmora_tamberline_kernel_image_size
    .hidden velmora_tamberline_kernel_image_size
    .type velmora_tamberline_kernel_image_size, @object
velmora_tamberline_kernel_image_size:
    .quad velmora_tamberline_kernel_image_end - velmora_tamberline_kernel_image
    .size velmora_tamberline_kernel_image_size, 8

    .section .note.GNU-stack, "", @progbits
