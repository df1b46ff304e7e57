# Shapes of read-only data that an Address Library entry for a virtual table can lead
# into once the game has changed, beside the stand-in's own tables (TweakRoutines.S,
# FormTables.cpp): a short table followed by padding, a type locator right after the
# last slot of a table, and a table that runs up to the end of a section of its own.
# Their slots point at a function that must never run.

	.text
	.p2align 4, 0xCC
vh_shape_code:
	int3

	.section .rdata,"dr"
	.p2align 4
# A table of three slots, then padding.
	.quad vh_game_type_locator
	.globl vh_shape_short_table
vh_shape_short_table:
	.quad vh_shape_code
	.quad vh_shape_code
	.quad vh_shape_code
	.globl vh_shape_padding
vh_shape_padding:
	.zero 32

# The last slot of a table, then a type locator (signature 1, then image-relative
# references, the last one to the locator itself).
	.p2align 3
	.quad vh_shape_code
	.globl vh_shape_locator
vh_shape_locator:
	.long 1
	.long 0
	.long 0
	.long 0
	.long 0
	.rva vh_shape_locator

# A table of 99 slots that ends where its section ends.
	.section .vhend,"dr"
	.p2align 3
	.quad vh_game_type_locator
	.globl vh_shape_tail_table
vh_shape_tail_table:
	.rept 99
	.quad vh_shape_code
	.endr
	.globl vh_shape_tail_table_end
vh_shape_tail_table_end:
