// The arithmetic of the patch primitives and the trampoline: rel32 reach and targets,
// the thunk's bytes, the trampoline's search window and its usage line, and the store
// that rewrites running code in one step.

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "REL/PatchMath.h"

namespace
{
	// A multiple of this value ends in four zero hex digits, so a bound rounded with it can be
	// checked by eye. In the window cases, top is the one expected bound with this granularity
	// that is not a multiple.
	constexpr std::uint64_t G = 0x10000;   // the allocation granularity on x86-64 Windows
	// Serves both as an address close to the wrap and as the value a rounded result saturates to
	// when the next multiple would be 2^64.
	constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();

	struct DisplacementCase
	{
		// Becomes part of the test's name through the lambda at the instantiation, so it must be
		// unique there and hold only letters, digits and underscores.
		const char* name;
		std::uint64_t site;
		std::uint64_t target;
		// Empty when a signed 32-bit displacement cannot span the distance.
		std::optional<std::int32_t> displacement;
	};

	class Rel32Displacement : public testing::TestWithParam<DisplacementCase>
	{};

	TEST_P(Rel32Displacement, ReachesExactlyTwoGiBFromTheEndOfTheInstruction)
	{
		const auto& c = GetParam();
		// The displacement counts from the end of the five-byte instruction, not from its start:
		// for "forward", site + 0x105 - (site + 5) = 0x100.
		EXPECT_EQ(REL::rel32_displacement(c.site, c.target), c.displacement);
		if (c.displacement) {
			// What is written is what lands on the target again.
			EXPECT_EQ(REL::rel32_target(c.site, *c.displacement), c.target);
		}
	}

	// Lies above 4 GiB, so a target as low as 0x1000 is more than 2 GiB away and still a valid
	// address to ask for.
	constexpr std::uint64_t site = 0x1'4000'1000;
	// The origin of the displacement, 0x1'4000'1005. The reach from here is uneven, as an int32
	// is: 0x7FFF'FFFF bytes forward but 0x8000'0000 backward.
	constexpr std::uint64_t next = site + 5;

	// Each limit is tested with its neighbour one byte further, which must give no value. In
	// "across_the_top" the instruction ends at top - 0x1B, that is 0x1C bytes below 2^64, and the
	// target is 0x10 bytes past the wrap: 0x1C + 0x10 = 0x2C.
	INSTANTIATE_TEST_SUITE_P(Cases, Rel32Displacement,
		testing::Values(DisplacementCase{ "forward", site, site + 0x105, 0x100 },
			DisplacementCase{ "backward", site, site - 0x100, -0x105 },
			DisplacementCase{ "self", site, site, -5 },
			DisplacementCase{ "next_instruction", site, next, 0 },
			DisplacementCase{ "last_reachable_forward", site, next + 0x7FFF'FFFF, 0x7FFF'FFFF },
			DisplacementCase{ "first_unreachable_forward", site, next + 0x8000'0000, std::nullopt },
			DisplacementCase{ "last_reachable_backward", site, next - 0x8000'0000, std::numeric_limits<std::int32_t>::min() },
			DisplacementCase{ "first_unreachable_backward", site, next - 0x8000'0001, std::nullopt },
			DisplacementCase{ "far_above", site, site + 0x4'0000'0000, std::nullopt },
			DisplacementCase{ "far_below", site, 0x1000, std::nullopt },
			// The processor's address arithmetic wraps around the top.
			DisplacementCase{ "across_the_top", top - 0x20, 0x10, 0x2C }),
		[](const auto& info) { return std::string(info.param.name); });

	TEST(Rel32Target, SignExtendsTheDisplacement)
	{
		// E8 FB FF FF FF calls itself; a top bit set lands before the site.
		EXPECT_EQ(REL::rel32_target(site, static_cast<std::int32_t>(0xFFFF'FFFB)), site);
		// Read as signed this is -2^31, so the target is 0xC000'1005. Zero extension would give
		// 0x1'C000'1005 instead.
		EXPECT_EQ(REL::rel32_target(site, static_cast<std::int32_t>(0x8000'0000)), next - 0x8000'0000);
		EXPECT_LT(REL::rel32_target(site, -0x1000), site);
		EXPECT_EQ(REL::rel32_target(site, 0x7FFF'FFFF), next + 0x7FFF'FFFF);
		EXPECT_EQ(REL::rel32_target(site, 0), next);
	}

	TEST(Rel32Bytes, OpcodeThenLittleEndianDisplacement)
	{
		using Bytes = std::array<std::uint8_t, REL::rel32_size>;
		// The least significant byte follows the opcode, because that is the order in which the
		// processor reads the displacement.
		EXPECT_EQ(REL::rel32_bytes(0xE8, 0x1234'5678), (Bytes{ 0xE8, 0x78, 0x56, 0x34, 0x12 }));
		EXPECT_EQ(REL::rel32_bytes(0xE9, -5), (Bytes{ 0xE9, 0xFB, 0xFF, 0xFF, 0xFF }));
		EXPECT_EQ(REL::rel32_bytes(0xE8, std::numeric_limits<std::int32_t>::min()), (Bytes{ 0xE8, 0x00, 0x00, 0x00, 0x80 }));
	}

	TEST(ThunkBytes, AbsoluteJumpThroughThePointerThatFollows)
	{
		// The four zero bytes are a displacement from the end of the six-byte jump, so the pointer
		// is read from the very next byte. The target then takes eight bytes, least significant
		// first, 14 in all.
		EXPECT_EQ(REL::thunk_bytes(0x1122'3344'5566'7788),
			(REL::ThunkBytes{ 0xFF, 0x25, 0x00, 0x00, 0x00, 0x00, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11 }));
		// The two high zero bytes of a user-mode address must be written as well, since the jump
		// loads a full eight-byte pointer.
		EXPECT_EQ(REL::thunk_bytes(0x7FF6'0000'1000),
			(REL::ThunkBytes{ 0xFF, 0x25, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0xF6, 0x7F, 0x00, 0x00 }));
	}

	struct WindowCase
	{
		const char* name;
		std::uint64_t target;
		// Zero has no multiples to round to; the cases expect the empty window { 0, 0 } for it.
		std::uint64_t granularity;
		REL::SearchWindow window;
	};

	class SearchWindow : public testing::TestWithParam<WindowCase>
	{};

	TEST_P(SearchWindow, TwoGiBEachSideRoundedInward)
	{
		const auto& c = GetParam();
		// For "typical", 0x1'4512'3456 - 0x8000'0000 = 0xC512'3456 rounds up to 0xC513'0000, and
		// the sum 0x1'C512'3456 rounds down to 0x1'C512'0000. Rounding inward keeps both bounds
		// within 2 GiB of the target.
		EXPECT_EQ(REL::search_window(c.target, c.granularity), c.window);
	}

	// A target below 2 GiB has its low bound clamped to 0 instead of wrapping. At the other end, a
	// sum that reaches top is given as top, unrounded, while one byte less is rounded down as
	// usual. With granularity 3, 0x8000'0000 leaves a remainder of 2 and so moves up by one.
	INSTANTIATE_TEST_SUITE_P(Cases, SearchWindow,
		testing::Values(
			// The end of a game's .text: low rounds up, high rounds down.
			WindowCase{ "typical", 0x1'4512'3456, G, { 0xC513'0000, 0x1'C512'0000 } },
			WindowCase{ "aligned_target", 0x1'4000'0000, G, { 0xC000'0000, 0x1'C000'0000 } },
			WindowCase{ "target_below_2gib", 0x7FFF'FFFF, G, { 0, 0xFFFF'0000 } },
			WindowCase{ "target_at_2gib", 0x8000'0000, G, { 0, 0x1'0000'0000 } },
			WindowCase{ "target_zero", 0, G, { 0, 0x8000'0000 } },
			WindowCase{ "granularity_zero", 0x1'4512'3456, 0, { 0, 0 } },
			WindowCase{ "granularity_zero_low_target", 0x1234, 0, { 0, 0 } },
			WindowCase{ "odd_granularity", 0x1'0000'0000, 3, { 0x8000'0001, 0x1'8000'0000 } },
			WindowCase{ "just_below_the_top_limit", top - 0x8000'0000 - 1, G, { 0xFFFF'FFFF'0000'0000, 0xFFFF'FFFF'FFFF'0000 } },
			WindowCase{ "at_the_top_limit", top - 0x8000'0000, G, { 0xFFFF'FFFF'0000'0000, top } },
			WindowCase{ "top", top, G, { 0xFFFF'FFFF'8000'0000, top } }),
		[](const auto& info) { return std::string(info.param.name); });

	struct FitCase
	{
		const char* name;
		std::uint64_t base;
		// Counted from the unrounded base, so bytes skipped by rounding are lost to the block.
		std::uint64_t region_size;
		std::uint64_t granularity;
		std::uint64_t size;
		// Empty when the region has no usable start for the block.
		std::optional<std::uint64_t> start;
	};

	class FitInFreeRegion : public testing::TestWithParam<FitCase>
	{};

	TEST_P(FitInFreeRegion, BaseRoundedUpAndTheBlockStillFits)
	{
		const auto& c = GetParam();
		EXPECT_EQ(REL::fit_in_free_region(c.base, c.region_size, c.granularity, c.size), c.start);
	}

	// From 0x1'0000'1000 the next multiple of G is 0x1'0001'0000, which skips 0xF000 bytes. A
	// region of 0xF000 + 56 therefore just holds 56 bytes, and one byte less does not. At the top
	// of the address space the next multiple would be 2^64, so nothing fits.
	INSTANTIATE_TEST_SUITE_P(Cases, FitInFreeRegion,
		testing::Values(FitCase{ "aligned_region", 0x1'0000'0000, 0x10000, G, 56, 0x1'0000'0000 },
			FitCase{ "exactly_the_size", 0x1'0000'0000, 56, G, 56, 0x1'0000'0000 },
			FitCase{ "one_byte_short", 0x1'0000'0000, 55, G, 56, std::nullopt },
			FitCase{ "unaligned_base_rounds_up", 0x1'0000'1000, 0x20000, G, 56, 0x1'0001'0000 },
			FitCase{ "rounded_start_leaves_too_little", 0x1'0000'1000, 0xF000 + 55, G, 56, std::nullopt },
			FitCase{ "rounded_start_leaves_exactly_enough", 0x1'0000'1000, 0xF000 + 56, G, 56, 0x1'0001'0000 },
			FitCase{ "rounded_start_past_the_end", 0x1'0000'1000, 0x1000, G, 56, std::nullopt },
			// A request at 0 lets the system put the block anywhere.
			FitCase{ "never_at_address_zero", 0, 0x10000, G, 56, std::nullopt },
			FitCase{ "rounded_up_from_near_zero", 0x1000, 0x20000, G, 56, 0x10000 },
			FitCase{ "granularity_zero_never_fits", 0x1'0000'0000, 0x10000, 0, 56, std::nullopt },
			FitCase{ "top_of_the_address_space", 0xFFFF'FFFF'FFFF'1000, 0xF000, G, 56, std::nullopt }),
		[](const auto& info) { return std::string(info.param.name); });

	TEST(Align, RoundsToMultiplesAndSaturatesAtTheTop)
	{
		EXPECT_EQ(REL::align_up(0x1'0000, G), 0x1'0000u);
		EXPECT_EQ(REL::align_up(0x1'0001, G), 0x2'0000u);
		EXPECT_EQ(REL::align_down(0x1'FFFF, G), 0x1'0000u);
		// The next multiple would be 2^64. Wrapping to 0 would turn a very high address into a
		// very low one, so the result stays at the top.
		EXPECT_EQ(REL::align_up(top - 5, G), top);
		// A zero granularity gives 0 in both directions rather than a division by zero.
		EXPECT_EQ(REL::align_up(12345, 0), 0u);
		EXPECT_EQ(REL::align_down(12345, 0), 0u);
	}

	struct StatsCase
	{
		std::uint64_t used;
		std::uint64_t capacity;
		const char* text;
	};

	class TrampolineStats : public testing::TestWithParam<StatsCase>
	{};

	TEST_P(TrampolineStats, NameUsedCapacityAndZeroPaddedPercent)
	{
		const auto& c = GetParam();
		// The percentage has two decimals and at least two digits before the point: 14 of 1024 is
		// 1.367, printed as 01.37, while a full trampoline needs three digits and prints 100.00.
		EXPECT_EQ(REL::trampoline_stats("Default Trampoline", c.used, c.capacity), c.text);
	}

	INSTANTIATE_TEST_SUITE_P(Cases, TrampolineStats,
		testing::Values(StatsCase{ 0, 56, "Default Trampoline => 0B / 56B (00.00%)" },
			StatsCase{ 14, 56, "Default Trampoline => 14B / 56B (25.00%)" },
			StatsCase{ 28, 56, "Default Trampoline => 28B / 56B (50.00%)" },
			StatsCase{ 56, 56, "Default Trampoline => 56B / 56B (100.00%)" },
			StatsCase{ 1, 3, "Default Trampoline => 1B / 3B (33.33%)" },
			StatsCase{ 14, 1024, "Default Trampoline => 14B / 1024B (01.37%)" }));

	struct StoreCase
	{
		const char* name;
		// Its offset within an 8-byte and a 16-byte block decides the result, together with the
		// size.
		std::uintptr_t address;
		std::size_t size;
		REL::CodeStore store;
	};

	class CodeStoreFor : public testing::TestWithParam<StoreCase>
	{};

	TEST_P(CodeStoreFor, TheSmallestSingleStoreThatCoversTheBytes)
	{
		const auto& c = GetParam();
		// Four bytes at offset 4 are naturally aligned and take a plain store. At offset 3 they
		// end at 6, inside one 8-byte block; at 5 they end at 8, inside one 16-byte block; at 13
		// they end at 16, so no single store covers them and the threads must stop.
		EXPECT_EQ(REL::code_store(c.address, c.size), c.store);
	}

	using enum REL::CodeStore;
	// Being aligned to 64, it makes the number added in each case the offset within the 8-byte and
	// 16-byte blocks too. Sixteen aligned bytes still need exchange16, as aligned_store is
	// expected for sizes up to eight.
	constexpr std::uintptr_t line = 0x1'4000'1000;   // 64-byte aligned

	// A rel32's displacement is the 4 bytes after its opcode, at every offset in a line.
	INSTANTIATE_TEST_SUITE_P(Cases, CodeStoreFor,
		testing::Values(StoreCase{ "displacement_4_aligned", line + 4, 4, aligned_store },
			StoreCase{ "displacement_at_8", line + 8, 4, aligned_store },
			StoreCase{ "displacement_within_8_low", line + 1, 4, exchange8 },
			StoreCase{ "displacement_within_8_high", line + 3, 4, exchange8 },
			StoreCase{ "displacement_across_8", line + 5, 4, exchange16 },
			StoreCase{ "displacement_across_8_last", line + 7, 4, exchange16 },
			StoreCase{ "displacement_ends_the_16", line + 12, 4, aligned_store },
			StoreCase{ "displacement_across_16", line + 13, 4, threads_stopped },
			StoreCase{ "displacement_across_16_last", line + 15, 4, threads_stopped },
			StoreCase{ "displacement_across_a_line", line + 62, 4, threads_stopped },
			StoreCase{ "slot", line + 8, 8, aligned_store },
			StoreCase{ "slot_off_by_4", line + 4, 8, exchange16 },
			StoreCase{ "slot_across_16", line + 12, 8, threads_stopped },
			StoreCase{ "whole_rel32_within_8", line + 2, 5, exchange8 },
			StoreCase{ "whole_rel32_within_16", line + 6, 5, exchange16 },
			StoreCase{ "one_byte", line + 7, 1, aligned_store },
			StoreCase{ "two_bytes_odd", line + 7, 2, exchange16 },
			StoreCase{ "sixteen_aligned", line + 16, 16, exchange16 },
			StoreCase{ "more_than_sixteen", line, 17, threads_stopped }),
		[](const auto& info) { return std::string(info.param.name); });
}
