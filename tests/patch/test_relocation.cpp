// Addresses from Address Library IDs and the three ways the plugin changes game
// memory, on this program's own read-only tables and call sites (Sites.S).

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "PatchRig.h"
#include "Scenario.h"

using namespace patch_test;

namespace
{
	// The tests do not put back what they swap or patch in this program's tables and call sites.
	// Each test that writes therefore uses a table or site no other test here writes. A new test
	// needs its own too, or one of the two may find a replacement where it expects the original
	// function.
	class Relocation : public testing::Test
	{
	protected:
		LoadedProbe loaded;
		const Probe& probe = loaded.probe;
	};

	// Replacements standing in for plugin functions; each hands on through its forward.
	std::uintptr_t race_forward = 0;
	// Counts runs of race_replacement that found race_forward still zero, which would mean the
	// slot was published before its forward pointer.
	std::atomic<int> replacement_without_forward{ 0 };

	int race_replacement()
	{
		// Relaxed is enough here because the ordering comes from the caller, which reads the slot
		// with acquire before it calls this function.
		const auto forward = std::atomic_ref(race_forward).load(std::memory_order_relaxed);
		if (forward == 0) {
			replacement_without_forward.fetch_add(1);
			return -1;
		}
		// Adding 100 tells the paths apart: vh_patch_one gives 1 when called directly and 101 when
		// reached through the replacement. The -1 above matches neither, so it counts as an
		// unexpected result.
		return 100 + reinterpret_cast<Function>(forward)();
	}

	int replacement_ten() { return 10; }
	int replacement_twenty() { return 20; }
}

TEST_F(Relocation, IdAddressIsBasePlusOffsetPlusDisplacement)
{
	const auto table = address_of(vh_patch_table_ids);
	EXPECT_EQ(probe.id_address(table_ids_id, 0), table);
	for (const std::int64_t d : { 4, 0x10, 0x3CB, -8, -0x1000 }) {
		// The cast wraps a negative displacement modulo 2^64, so adding it subtracts: -8 becomes
		// 0xFFFFFFFFFFFFFFF8, and the sum ends 8 bytes below the table.
		EXPECT_EQ(probe.id_address(table_ids_id, d), probe.id_address(table_ids_id, 0) + static_cast<std::uintptr_t>(d)) << d;
	}
	EXPECT_EQ(probe.id_address(site_backward_id, call_offset), address_of(&vh_patch_site_backward) + call_offset);
	EXPECT_EQ(probe.id_address(site_forward_id, 0), address_of(&vh_patch_site_forward));
}

TEST_F(Relocation, SwapReturnsTheSlotAndFillsTheForwardFirst)
{
	const auto table = address_of(vh_patch_table_ids);
	const auto protection = query(table).Protect;

	std::uintptr_t forward = 0;
	// The index counts pointers, not bytes: slot 2 lies 16 bytes into the table and holds
	// vh_patch_three.
	const auto displaced = probe.swap_slot(table, 2, address_of(&replacement_ten), &forward);

	EXPECT_EQ(displaced, address_of(&vh_patch_three));
	EXPECT_EQ(forward, displaced);
	EXPECT_EQ(vh_patch_table_ids[2], address_of(&replacement_ten));
	EXPECT_EQ(reinterpret_cast<Function>(vh_patch_table_ids[2])(), 10);
	// The neighbours are untouched and the page's protection is back as it was.
	EXPECT_EQ(vh_patch_table_ids[1], address_of(&vh_patch_two));
	EXPECT_EQ(vh_patch_table_ids[3], address_of(&vh_patch_four));
	EXPECT_EQ(query(table).Protect, protection);
}

TEST_F(Relocation, SecondSwapOfASlotReturnsTheFirstReplacement)
{
	const auto table = address_of(vh_patch_table_chain);
	std::uintptr_t first_forward = 0;
	std::uintptr_t second_forward = 0;
	EXPECT_EQ(probe.swap_slot(table, 1, address_of(&replacement_ten), &first_forward), address_of(&vh_patch_two));
	// A swap hands back whatever the slot holds now, not the game's first function. Two swaps thus
	// form a chain: replacement_twenty forwards to replacement_ten, whose own forward is
	// vh_patch_two.
	EXPECT_EQ(probe.swap_slot(table, 1, address_of(&replacement_twenty), &second_forward), address_of(&replacement_ten));
	EXPECT_EQ(first_forward, address_of(&vh_patch_two));
	EXPECT_EQ(second_forward, address_of(&replacement_ten));
	EXPECT_EQ(vh_patch_table_chain[1], address_of(&replacement_twenty));
}

TEST_F(Relocation, TypedForwardPointer)
{
	Function forward = nullptr;
	// The typed form takes and returns function pointers, so the forward can be called without a
	// cast.
	const Function displaced = probe.swap_slot_typed(address_of(vh_patch_table_typed), 1, &replacement_twenty, &forward);
	EXPECT_EQ(displaced, &vh_patch_two);
	EXPECT_EQ(forward, &vh_patch_two);
	EXPECT_EQ(forward(), 2);
	EXPECT_EQ(reinterpret_cast<Function>(vh_patch_table_typed[1])(), 20);
}

// A game thread keeps calling through the slot while it is swapped: it reaches the old
// function or the replacement, and the replacement always finds its forward pointer.
TEST_F(Relocation, ThreadCallingThroughASlotWhileItIsSwapped)
{
	const auto table = address_of(vh_patch_table_race);
	const auto slot = const_cast<std::uintptr_t*>(&vh_patch_table_race[0]);
	std::atomic<bool> stop{ false };
	std::atomic<long> old_calls{ 0 };
	std::atomic<long> new_calls{ 0 };
	std::atomic<long> other_results{ 0 };

	// Each pass loads the slot afresh, so the thread picks up the swap without being told. Results
	// other than 1 and 101 go to other_results, which must stay at zero.
	std::thread game([&] {
		while (!stop.load(std::memory_order_relaxed)) {
			const auto function = reinterpret_cast<Function>(std::atomic_ref(*slot).load(std::memory_order_acquire));
			switch (function()) {
			case 1:
				old_calls.fetch_add(1, std::memory_order_relaxed);
				break;
			case 101:
				new_calls.fetch_add(1, std::memory_order_relaxed);
				break;
			default:
				other_results.fetch_add(1, std::memory_order_relaxed);
				break;
			}
		}
	});
	// Waits for 10000 calls but gives up after 5000 sleeps, so a thread that never gets there
	// fails the checks below or ends the wait instead of hanging the run.
	const auto wait_for = [](const std::atomic<long>& calls) {
		for (int i = 0; i < 5000 && calls.load() < 10000; ++i) {
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	};

	// The swap must land while the thread is already calling; without this wait it could happen
	// before the first call and no race would be tested.
	wait_for(old_calls);
	const auto displaced = probe.swap_slot(table, 0, address_of(&race_replacement), &race_forward);
	wait_for(new_calls);
	stop = true;
	// The join comes before the counters are read, so they are final, and before the locals the
	// thread captured by reference go away.
	game.join();

	EXPECT_EQ(displaced, address_of(&vh_patch_one));
	EXPECT_GT(old_calls.load(), 0);
	EXPECT_GT(new_calls.load(), 0);
	EXPECT_EQ(other_results.load(), 0);
	EXPECT_EQ(replacement_without_forward.load(), 0);
}

TEST_F(Relocation, PatchRel32WritesTheDisplacementAndReturnsTheOldTarget)
{
	const auto site = address_of(&vh_patch_site_forward) + call_offset;
	ASSERT_EQ(vh_patch_site_forward(), 5);
	ASSERT_GT(displacement_at(site), 0);

	std::uintptr_t forward = 0;
	std::int32_t refusal = probe::page;
	const auto displaced = probe.patch_rel32(site, 0xE8, address_of(&vh_patch_two), &forward, &refusal);

	EXPECT_EQ(refusal, probe::written);
	EXPECT_EQ(displaced, address_of(&vh_patch_five));
	EXPECT_EQ(forward, displaced);
	EXPECT_EQ(bytes_at(site, 5), rel32(0xE8, site, address_of(&vh_patch_two)));
	EXPECT_EQ(vh_patch_site_forward(), 2);
}

TEST_F(Relocation, DisplacementWithTheTopBitSetLandsBeforeTheSite)
{
	const auto site = address_of(&vh_patch_site_backward) + call_offset;
	// Byte 4 of the instruction is the highest byte of the little-endian displacement, so its top
	// bit is the sign. Read as unsigned, the displacement would give a target 4 GiB too high.
	ASSERT_NE(bytes_at(site, 5)[4] & 0x80, 0) << "the stand-in's call must point backwards";

	std::uintptr_t forward = 0;
	const auto displaced = probe.patch_rel32(site, 0xE8, address_of(&vh_patch_three), &forward);

	EXPECT_EQ(displaced, address_of(&vh_patch_one));
	EXPECT_LT(displaced, site);
	EXPECT_EQ(forward, displaced);
	EXPECT_EQ(vh_patch_site_backward(), 3);
	EXPECT_EQ(reinterpret_cast<Function>(forward)(), 1);
}

TEST_F(Relocation, PatchRel32RewritesAJump)
{
	const auto site = address_of(&vh_patch_site_jump);
	// The forward location may be null; the old target is then only returned.
	const auto displaced = probe.patch_rel32(site, 0xE9, address_of(&vh_patch_four), nullptr);
	EXPECT_EQ(displaced, address_of(&vh_patch_one));
	EXPECT_EQ(bytes_at(site, 5), rel32(0xE9, site, address_of(&vh_patch_four)));
	EXPECT_EQ(vh_patch_site_jump(), 4);
}

// Memory whose protection cannot be changed keeps its bytes, and the primitives still
// hand back what is in place, so a caller that forwards reaches the game's own code, and
// say that they wrote nothing.
TEST_F(Relocation, RefusedProtectionChangeLeavesTheBytesAndReturnsWhatIsInPlace)
{
	ReadOnlyPage page;
	const std::uintptr_t slots[2] = { address_of(&vh_patch_one), address_of(&vh_patch_two) };
	page.fill(0, slots, sizeof(slots));
	const std::uint8_t call[5] = { 0xE8, 0x00, 0xF0, 0xFF, 0xFF };   // site + 5 - 0x1000
	page.fill(0x100, call, sizeof(call));
	const std::uint8_t bytes[4] = { 0xDE, 0xAD, 0xBE, 0xEF };

	std::uintptr_t slot_forward = 0;
	std::int32_t slot_refusal = probe::written;
	EXPECT_EQ(probe.swap_slot(page.address(), 1, address_of(&replacement_ten), &slot_forward, &slot_refusal),
		address_of(&vh_patch_two));
	EXPECT_EQ(slot_forward, address_of(&vh_patch_two));
	EXPECT_EQ(slot_refusal, probe::page);

	std::uintptr_t site_forward = 0;
	std::int32_t site_refusal = probe::written;
	const auto site = page.address(0x100);
	EXPECT_EQ(probe.patch_rel32(site, 0xE9, site + 0x40, &site_forward, &site_refusal), site + 5 - 0x1000);
	EXPECT_EQ(site_forward, site + 5 - 0x1000);
	EXPECT_EQ(site_refusal, probe::page);

	EXPECT_EQ(probe.guarded_write(page.address(0x200), bytes, sizeof(bytes)), probe::page);

	EXPECT_EQ(bytes_at(page.address(), 16), bytes_at(address_of(slots), 16));
	EXPECT_EQ(bytes_at(site, 5), std::vector<std::uint8_t>(call, call + 5));
	EXPECT_EQ(bytes_at(page.address(0x200), 4), std::vector<std::uint8_t>(4, 0));
	EXPECT_EQ(query(page.address()).Protect, static_cast<DWORD>(PAGE_READONLY));
}

TEST_F(Relocation, GuardedWriteRestoresTheProtection)
{
	const auto slot = address_of(&vh_patch_table_write[1]);
	const auto before = query(slot).Protect;
	const std::uintptr_t value = address_of(&replacement_twenty);
	EXPECT_EQ(probe.guarded_write(slot, &value, sizeof(value)), probe::written);
	EXPECT_EQ(vh_patch_table_write[1], value);
	EXPECT_EQ(query(slot).Protect, before);
	EXPECT_EQ(vh_patch_table_write[0], address_of(&vh_patch_one));
}

// A target beyond a rel32's reach would make the game jump to the wrong place: the
// plugin stops with a report instead, and the site is never written. The site lies in a
// mapping the parent shares, so the parent sees its bytes after the child has ended.
VH_SCENARIO(patch_out_of_reach)
{
	LoadedProbe loaded;
	const HANDLE mapping = ::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, argument.c_str());
	auto* view = static_cast<std::uint8_t*>(::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0x1000));
	if (view == nullptr) {
		std::printf("no mapping\n");
		return;
	}
	const auto site = address_of(view);
	// A rel32 counts from the end of the five-byte instruction and reaches at most 0x7FFFFFFF
	// forward, so this target is the first one out of reach.
	const auto target = site + 5 + 0x80000000ull;
	std::printf("site=%llX target=%llX\n", static_cast<unsigned long long>(site), static_cast<unsigned long long>(target));
	// Flushed now because the process is expected to end inside the next call, and the parent
	// needs this line.
	std::fflush(stdout);
	loaded.probe.patch_rel32(site, 0xE8, target, nullptr);
	std::printf("returned\n");
}

TEST(RelocationReport, TargetOutOfReachIsFatalAndTheSiteIsNeverWritten)
{
	// The process ID keeps the names of two test runs at the same time apart.
	const std::wstring name = L"vh-out-of-reach-" + std::to_wstring(::GetCurrentProcessId());
	const HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_EXECUTE_READWRITE, 0, 0x1000, name.c_str());
	ASSERT_NE(mapping, nullptr);
	auto* view = static_cast<std::uint8_t*>(::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0x1000));
	ASSERT_NE(view, nullptr);
	// A call with displacement 0x00302010, then three filler bytes that would show a write running
	// past the instruction.
	const std::uint8_t call[8] = { 0xE8, 0x10, 0x20, 0x30, 0x00, 0xCC, 0xCC, 0xCC };
	std::memcpy(view, call, sizeof(call));

	const auto child = vh::test::run_scenario("patch_out_of_reach", name);
	EXPECT_EQ(child.exit_code, 1u) << child.output;
	EXPECT_EQ(child.output.find("returned"), std::string::npos);
	EXPECT_EQ(bytes_at(address_of(view), sizeof(call)), std::vector<std::uint8_t>(call, call + sizeof(call)));

	// The child's view may sit at another address than this one, so both values are read from its
	// output.
	unsigned long long site = 0;
	unsigned long long target = 0;
	ASSERT_EQ(std::sscanf(child.output.c_str(), "site=%llX target=%llX", &site, &target), 2) << child.output;
	const std::string message = fmt::format("Patch target out of reach of call site!\nSite: {:X}\nTarget: {:X}", site, target);

	ASSERT_EQ(child.boxes.size(), 1u);
	const std::wstring text = child.boxes[0].text;
	const std::wstring wide_message(message.begin(), message.end());
	// Only the start and end are compared, which leaves the line number in the source free to
	// change.
	EXPECT_TRUE(text.starts_with(L"REL/Relocation.cpp(")) << std::string(text.begin(), text.end());
	EXPECT_TRUE(text.ends_with(L"): " + wide_message)) << std::string(text.begin(), text.end());

	// The report is the log's last word, at critical level: its three lines end the file.
	ASSERT_GE(child.log.size(), 3u);
	const auto end = child.log.end();
	// The message holds two line breaks, so it fills three log lines. Only the first has text
	// before it and is searched; the other two must match whole.
	EXPECT_NE((end - 3)->find("[C] Patch target out of reach of call site!"), std::string::npos) << *(end - 3);
	EXPECT_EQ(*(end - 2), fmt::format("Site: {:X}", site));
	EXPECT_EQ(*(end - 1), fmt::format("Target: {:X}", target));
	::UnmapViewOfFile(view);
	::CloseHandle(mapping);
}
