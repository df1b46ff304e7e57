// The default trampoline: its block from the host's pool or reserved near the game's
// .text, its thunks, its usage line, and the fatal reports when it runs out.

#include <cstdio>

#include <fmt/format.h>

#include "Log.h"
#include "PatchRig.h"
#include "Scenario.h"

using namespace patch_test;
using vh::test::TrampolinePool;

namespace
{
	constexpr std::uint64_t two_gib = 0x80000000ull;

	std::vector<std::uint8_t> thunk(std::uintptr_t destination)
	{
		std::vector<std::uint8_t> bytes{ 0xFF, 0x25, 0, 0, 0, 0 };
		for (int i = 0; i < 8; ++i) {
			bytes.push_back(static_cast<std::uint8_t>(destination >> (8 * i)));
		}
		return bytes;
	}

	bool contains(const std::vector<std::string>& lines, const std::string& text)
	{
		for (const auto& line : lines) {
			if (line.find(text) != std::string::npos) {
				return true;
			}
		}
		return false;
	}

	std::string narrow(const std::wstring& text)
	{
		return std::string(text.begin(), text.end());
	}

	void expect_fatal(const vh::test::ChildResult& child, const std::string& file, const std::string& message)
	{
		EXPECT_EQ(child.exit_code, 1u) << child.output;
		ASSERT_EQ(child.boxes.size(), 1u) << child.output;
		const std::string text = narrow(child.boxes[0].text);
		EXPECT_TRUE(text.starts_with(file + "(")) << text;
		EXPECT_TRUE(text.ends_with("): " + message)) << text;
		// The first line of the message is logged at critical level.
		EXPECT_TRUE(contains(child.log, "[C] " + message.substr(0, message.find('\n')))) << child.log.size();
		EXPECT_EQ(child.output.find("returned"), std::string::npos);
	}

	// Unloads the probe plugin: its statics, the default trampoline among them, go.
	void unload(vh::test::StandInHost& host)
	{
		ASSERT_EQ(::GetModuleHandleW(host.plugin_path().c_str()), host.module());
		ASSERT_TRUE(::FreeLibrary(host.module()));
		ASSERT_EQ(::GetModuleHandleW(host.plugin_path().c_str()), nullptr);
	}
}

TEST(Trampoline, BlockFromTheHostIsUsedAndNeverFreed)
{
	LoadedProbe loaded(probe_options(TrampolinePool::near_game));
	const auto state = loaded.probe.trampoline();

	EXPECT_EQ(loaded.host.trampoline_requests, (std::vector<std::uint64_t>{ 56 }));
	ASSERT_NE(loaded.host.trampoline_block, nullptr);
	EXPECT_EQ(state.block, address_of(loaded.host.trampoline_block));
	EXPECT_EQ(state.capacity, 56u);
	EXPECT_EQ(state.used, 0u);
	EXPECT_EQ(bytes_at(state.block, 56), std::vector<std::uint8_t>(56, 0xCC));
	EXPECT_EQ(loaded.probe.stats(), "Default Trampoline => 0B / 56B (00.00%)");

	loaded.probe.make_thunk(address_of(&vh_patch_one));
	unload(loaded.host);

	const auto region = query(state.block);
	EXPECT_EQ(region.State, static_cast<DWORD>(MEM_COMMIT));
	EXPECT_EQ(bytes_at(state.block, 14), thunk(address_of(&vh_patch_one)));
}

// Without a block from the host, the plugin reserves the lowest free region that fits
// inside the window of +-2 GiB around the end of .text, and frees it when it unloads.
TEST(Trampoline, OwnBlockIsTheLowestFitInReachOfTextAndFreedAtUnload)
{
	LoadedProbe loaded(probe_options(TrampolinePool::empty));
	const auto state = loaded.probe.trampoline();
	ASSERT_EQ(loaded.host.trampoline_requests, (std::vector<std::uint64_t>{ 56 }));
	ASSERT_NE(state.block, 0u);
	EXPECT_EQ(state.capacity, 56u);
	EXPECT_EQ(bytes_at(state.block, 56), std::vector<std::uint8_t>(56, 0xCC));
	EXPECT_EQ(loaded.probe.stats(), "Default Trampoline => 0B / 56B (00.00%)");

	const std::uint64_t target = text_end();
	const std::uint64_t g = allocation_granularity();
	const std::uint64_t low = (target - two_gib + g - 1) / g * g;
	const std::uint64_t high = (target + two_gib) / g * g;
	EXPECT_GE(state.block, low);
	EXPECT_LE(state.block + 56, high);
	EXPECT_EQ(state.block % g, 0u);

	const auto region = query(state.block);
	EXPECT_EQ(region.State, static_cast<DWORD>(MEM_COMMIT));
	EXPECT_EQ(region.Protect, static_cast<DWORD>(PAGE_EXECUTE_READWRITE));

	// No free region between the bottom of the window and the block could have held it.
	for (std::uint64_t at = low; at < state.block;) {
		const auto below = query(at);
		const auto base = reinterpret_cast<std::uint64_t>(below.BaseAddress);
		const auto end = base + below.RegionSize;
		if (below.State == MEM_FREE) {
			const auto start = (std::max(base, low) + g - 1) / g * g;
			EXPECT_FALSE(start < end && end - start >= 56) << std::hex << "free room at " << start;
		}
		at = end;
	}

	// Every thunk in the block is within a rel32's reach of the code it serves.
	const auto site = address_of(&vh_patch_site_thunk) + call_offset;
	const auto thunk_address = loaded.probe.make_thunk(address_of(&vh_patch_two));
	const auto distance = static_cast<std::int64_t>(thunk_address - (site + 5));
	EXPECT_TRUE(distance >= INT32_MIN && distance <= INT32_MAX);

	unload(loaded.host);
	EXPECT_EQ(query(state.block).State, static_cast<DWORD>(MEM_FREE));
}

TEST(Trampoline, ThunksJumpToTheirDestinationsOnePerDestination)
{
	LoadedProbe loaded;
	const auto& probe = loaded.probe;
	const auto block = probe.trampoline().block;
	probe.set_log_level(1);

	const auto one = probe.make_thunk(address_of(&vh_patch_one));
	EXPECT_EQ(one, block);
	EXPECT_EQ(bytes_at(one, 14), thunk(address_of(&vh_patch_one)));
	EXPECT_EQ(reinterpret_cast<Function>(one)(), 1);
	EXPECT_EQ(probe.stats(), "Default Trampoline => 14B / 56B (25.00%)");

	// The same destination again: the same thunk, nothing allocated, nothing logged.
	const auto lines = vh::test::log_lines().size();
	EXPECT_EQ(probe.make_thunk(address_of(&vh_patch_one)), one);
	EXPECT_EQ(probe.trampoline().used, 14u);
	EXPECT_EQ(vh::test::log_lines().size(), lines);

	// Thunks follow each other without alignment; four fill the block exactly.
	EXPECT_EQ(probe.make_thunk(address_of(&vh_patch_two)), block + 14);
	EXPECT_EQ(probe.make_thunk(address_of(&vh_patch_three)), block + 28);
	EXPECT_EQ(probe.make_thunk(address_of(&vh_patch_four)), block + 42);
	EXPECT_EQ(probe.trampoline().used, 56u);
	EXPECT_EQ(probe.stats(), "Default Trampoline => 56B / 56B (100.00%)");
	EXPECT_EQ(reinterpret_cast<Function>(block + 42)(), 4);
	EXPECT_EQ(bytes_at(block + 28, 14), thunk(address_of(&vh_patch_three)));

	const auto messages = vh::test::log_messages();
	EXPECT_TRUE(contains(messages, "Default Trampoline => 14B / 56B (25.00%)"));
	EXPECT_TRUE(contains(messages, "Default Trampoline => 56B / 56B (100.00%)"));
	EXPECT_TRUE(contains(vh::test::log_lines(), "[D] Default Trampoline => 28B / 56B (50.00%)"));
}

// A call site at X redirected to a thunk at T holds E8 and T - X - 5; the thunk holds the
// plugin function's address at T + 6, and a call through the site lands there.
//
// A thunk is written whole before any site leads to it, and never again: its plain
// copies need no care for running threads. The block is made read-only between the two
// steps, so a write to the thunk once a site can reach it would fault.
TEST(Trampoline, CallSiteRedirectedThroughAThunkWrittenBeforeItCanBeReached)
{
	LoadedProbe loaded;
	const auto site = address_of(&vh_patch_site_thunk) + call_offset;
	const auto thunk_address = loaded.probe.make_thunk(address_of(&vh_patch_three));
	DWORD writable = 0;
	ASSERT_TRUE(::VirtualProtect(reinterpret_cast<void*>(thunk_address), 14, PAGE_EXECUTE_READ, &writable));

	std::uintptr_t forward = 0;
	const auto displaced = loaded.probe.patch_rel32(site, 0xE8, thunk_address, &forward);

	EXPECT_EQ(displaced, address_of(&vh_patch_one));
	EXPECT_EQ(forward, displaced);
	EXPECT_EQ(bytes_at(site, 5), rel32(0xE8, site, thunk_address));
	std::uintptr_t destination = 0;
	std::memcpy(&destination, reinterpret_cast<const void*>(thunk_address + 6), 8);
	EXPECT_EQ(destination, address_of(&vh_patch_three));
	EXPECT_EQ(vh_patch_site_thunk(), 3);
	DWORD sealed = 0;
	::VirtualProtect(reinterpret_cast<void*>(thunk_address), 14, writable, &sealed);
}

TEST(Trampoline, CreateAgainReleasesTheFirstBlock)
{
	LoadedProbe loaded;
	const auto& probe = loaded.probe;
	void* trampoline = probe.new_trampoline("Test Trampoline");

	probe.create_trampoline(trampoline, 100);
	probe::TrampolineState first{};
	probe.trampoline_state_of(trampoline, &first);
	EXPECT_EQ(first.capacity, 100u);
	EXPECT_EQ(probe.stats(trampoline), "Test Trampoline => 0B / 100B (00.00%)");
	probe.make_thunk_in(trampoline, address_of(&vh_patch_one));

	probe.create_trampoline(trampoline, 28);
	probe::TrampolineState second{};
	probe.trampoline_state_of(trampoline, &second);
	EXPECT_EQ(second.capacity, 28u);
	EXPECT_EQ(second.used, 0u);
	EXPECT_EQ(query(first.block).State, static_cast<DWORD>(MEM_FREE));
	// The old thunks are forgotten: the same destination gets a thunk in the new block.
	EXPECT_EQ(probe.make_thunk_in(trampoline, address_of(&vh_patch_one)), second.block);

	probe.delete_trampoline(trampoline);
	EXPECT_EQ(query(second.block).State, static_cast<DWORD>(MEM_FREE));
}

TEST(Trampoline, AllocationWindowOutsideTheAddressSpaceIsNoFit)
{
	LoadedProbe loaded;
	EXPECT_EQ(loaded.probe.alloc_trampoline(56, 0xFFFF'FFFF'FFFF'0000ull), nullptr);
	EXPECT_TRUE(contains(vh::test::log_lines(), "[E] VirtualQuery failed with code: 0x"));
}

VH_SCENARIO(fifth_thunk)
{
	LoadedProbe loaded;
	const Function destinations[] = { &vh_patch_one, &vh_patch_two, &vh_patch_three, &vh_patch_four };
	for (const auto destination : destinations) {
		loaded.probe.make_thunk(address_of(destination));
	}
	loaded.probe.make_thunk(address_of(&vh_patch_five));
	std::printf("returned\n");
}

TEST(TrampolineReport, FifthDestinationExceedsTheBlock)
{
	expect_fatal(vh::test::run_scenario("fifth_thunk"), "REL/Trampoline/Trampoline.cpp",
		"Failed to handle allocation request\nAllocate Size: 14\nFree Size: 0");
}

VH_SCENARIO(no_trampoline_interface)
{
	auto options = probe_options();
	options.trampoline_version = -1;
	LoadedProbe loaded(options);
	std::printf("block=%llu\n", static_cast<unsigned long long>(loaded.probe.trampoline().block));
	std::fflush(stdout);
	loaded.probe.make_thunk(address_of(&vh_patch_one));
	std::printf("returned\n");
}

TEST(TrampolineReport, WithoutTheHostsInterfaceTheFirstThunkIsFatal)
{
	const auto child = vh::test::run_scenario("no_trampoline_interface");
	unsigned long long block = 1;
	ASSERT_EQ(std::sscanf(child.output.c_str(), "block=%llu", &block), 1) << child.output;
	EXPECT_EQ(block, 0u);
	expect_fatal(child, "REL/Trampoline/Trampoline.cpp", "Failed to handle allocation request\nAllocate Size: 14\nFree Size: 0");
}

// A host block beyond reach of the game's code: the plugin refuses to write a call that
// would land somewhere else.
VH_SCENARIO(far_away_block)
{
	LoadedProbe loaded(probe_options(TrampolinePool::far_away));
	const auto site = address_of(&vh_patch_site_far) + call_offset;
	const auto thunk_address = loaded.probe.make_thunk(address_of(&vh_patch_two));
	std::printf("site=%llX target=%llX\n", static_cast<unsigned long long>(site), static_cast<unsigned long long>(thunk_address));
	std::fflush(stdout);
	loaded.probe.patch_rel32(site, 0xE8, thunk_address, nullptr);
	std::printf("returned\n");
}

TEST(TrampolineReport, FarAwayHostBlockGivesTheReachReportNotAWrongJump)
{
	const auto child = vh::test::run_scenario("far_away_block");
	unsigned long long site = 0;
	unsigned long long target = 0;
	ASSERT_EQ(std::sscanf(child.output.c_str(), "site=%llX target=%llX", &site, &target), 2) << child.output;
	ASSERT_GT(target - site, two_gib);
	expect_fatal(child, "REL/Relocation.cpp",
		fmt::format("Patch target out of reach of call site!\nSite: {:X}\nTarget: {:X}", site, target));
}

VH_SCENARIO(zero_size_trampoline)
{
	auto options = probe_options(TrampolinePool::empty);
	vh::test::StandInHost host(options);
	host.load_library();
	SFSE::InitOptions init;
	init.trampoline = true;
	init.trampolineSize = 0;
	host.exported<void(const SFSE::LoadInterface*, const SFSE::InitOptions*)>("VarnhollowProbe_Initialize")(&host.load_interface, &init);
	std::printf("returned\n");
}

// Size 0 asks the hook store, which is empty; the host's pool has nothing either.
TEST(TrampolineReport, ZeroSizeIsFatal)
{
	expect_fatal(vh::test::run_scenario("zero_size_trampoline"), "REL/Trampoline/Trampoline.cpp",
		"cannot create a trampoline with a zero size");
}
