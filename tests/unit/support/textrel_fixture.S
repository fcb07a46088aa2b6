// A shared object whose code segment holds a relocated address: the loader writes the address
// into a private copy of that code page (a text relocation).
  .text
  // Whole pages around it, as in any library of real size.
  .balign 4096
  .globl textrel_slot
  .type textrel_slot, @object
textrel_slot:
  .quad textrel_target
  .size textrel_slot, 8
  .skip 8192

  .data
  .globl textrel_target
  .type textrel_target, @object
textrel_target:
  .quad 0x5a5a5a5a12345678
  .size textrel_target, 8

  .section .note.GNU-stack,"",@progbits
