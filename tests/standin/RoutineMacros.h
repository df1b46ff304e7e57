# Assembler macros for the stand-in game's routines (included by its .S files): padding
# that puts a patched instruction at the exact offset the game has it.

# Pads with nops from `start` up to `offset` bytes into the routine, and fails the build
# when the code before already runs past it.
.macro pad_to start, offset
	.if (. - \start) > \offset
	.error "routine code runs past its patched instruction"
	.endif
	.skip \offset - (. - \start), 0x90
.endm

.macro check_at start, label, offset
	.if (\label - \start) != \offset
	.error "patched instruction is not at its offset"
	.endif
.endm
