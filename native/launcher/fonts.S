// The launcher's fonts, carried inside the program as read-only byte arrays with their sizes. The files
// are chosen at configure time (ZQ6_FONT_ROCKER, ZQ6_FONT_BARLOW_SEMI, ZQ6_FONT_BARLOW_MEDIUM).
#define ZQ6_EMBED(name, path)  \
  .section .rodata;            \
  .balign 16;                  \
  .global name;                \
  .type name, @object;         \
name:                          \
  .incbin path;                \
name##_end:                    \
  .size name, name##_end - name; \
  .balign 8;                   \
  .global name##Size;          \
  .type name##Size, @object;   \
name##Size:                    \
  .quad name##_end - name;     \
  .size name##Size, 8

ZQ6_EMBED(kRocker, ZQ6_FONT_ROCKER_FILE)
ZQ6_EMBED(kBarlowSemi, ZQ6_FONT_BARLOW_SEMI_FILE)
ZQ6_EMBED(kBarlowMedium, ZQ6_FONT_BARLOW_MEDIUM_FILE)

.section .note.GNU-stack, "", @progbits
