# The run-time type information the game's compiler puts before every virtual table:
# the slot right before a table points at a complete-object locator (signature 1 on
# x86-64, then image-relative references, the last one to the locator itself). Every
# stand-in table starts after a pointer to this one.

	.section .rdata,"dr"
	.p2align 3
	.globl vh_game_type_locator
vh_game_type_locator:
	.long 1                             # signature
	.long 0                             # offset of the table in the object
	.long 0                             # constructor displacement offset
	.rva vh_game_type_descriptor
	.rva vh_game_class_hierarchy
	.rva vh_game_type_locator           # itself
vh_game_class_hierarchy:
	.long 0                             # signature
	.long 0                             # attributes
	.long 0                             # base classes
	.rva vh_game_type_descriptor

	.data
	.p2align 3
vh_game_type_descriptor:
	.quad 0                             # the type_info table
	.quad 0                             # spare
	.asciz ".?AVTESForm@@"
