// Hooking the editor-ID cache's 117 form-class tables at start-up (slots 76, 77 and 78 of
// each), in the stand-in game with the real plugin (its probe build):
//
// - batch: what the plugin does, one batch of 117 units: every slot is recognised
//   (section, type locator, code pointer), each page changes protection once, the 351
//   slots are written, each page's protection is put back. The feature's list of places
//   is made once beforehand, as the plugin's is (it is the plugin's own data); the batch,
//   its hooks and its checks are made afresh every run;
// - one by one: what it did before, one guarded write per slot (a protect pair each);
// - floor: one protect pair per page and the 351 stores, nothing else.
//
// Goal: the batch within 2x of the floor. Each figure is the median of several runs;
// the stand-in's tables are restored between runs, outside the timing.
//
// Run it from a Release build: wine64 bench_startup_table_hooks.exe [runs]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include <windows.h>

#include "FormTables.h"
#include "Host.h"
#include "ProbeREL.h"
#include "ProtectCounter.h"

using Clock = std::chrono::steady_clock;

namespace
{
	constexpr std::size_t slots[] = { 76, 77, 78 };

	double median(std::vector<double> values)
	{
		std::sort(values.begin(), values.end());
		return values[values.size() / 2];
	}

	template <class F>
	F* bind(HMODULE module, const char* name)
	{
		auto* function = reinterpret_cast<F*>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
		if (function == nullptr) {
			std::fprintf(stderr, "the probe has no %s\n", name);
			std::exit(1);
		}
		return function;
	}

	std::uintptr_t slot_address(std::size_t position, std::size_t slot)
	{
		return reinterpret_cast<std::uintptr_t>(vh::test::form_tables::address(position)) + 8 * slot;
	}

	// Every slot gets back the pointer it holds: the same writes as the hooks, and the
	// stand-in's functions stay in place.
	std::vector<probe::BatchPatch> cache_patches()
	{
		std::vector<probe::BatchPatch> patches;
		for (std::size_t position = 0; position < vh::test::form_table_count; ++position) {
			const auto id = vh::test::form_tables::id(position);
			const auto table = reinterpret_cast<std::uintptr_t>(vh::test::form_tables::address(position));
			for (const auto slot : slots) {
				patches.push_back({ 0, id, id, static_cast<std::int64_t>(slot), 0, table,
					vh::test::form_tables::original(position, slot), nullptr });
			}
		}
		return patches;
	}
}

int main(int argc, char** argv)
{
	const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;

	vh::test::HostOptions options;
	options.plugin = L"VarnhollowProbe.dll";
	vh::test::StandInHost host(options);
	if (!host.load()) {
		std::fprintf(stderr, "cannot load the probe plugin\n");
		return 1;
	}
	const auto prepare = bind<probe::PrepareBatch>(host.module(), "VarnhollowProbe_PrepareBatch");
	const auto commit = bind<probe::CommitPrepared>(host.module(), "VarnhollowProbe_CommitPrepared");
	const auto free_batch = bind<probe::FreeBatch>(host.module(), "VarnhollowProbe_FreeBatch");
	const auto swap = bind<probe::SwapSlot>(host.module(), "VarnhollowProbe_SwapSlot");
	vh::test::count_protect_calls(host.module());

	const auto patches = cache_patches();
	void* const prepared = prepare("bCacheEditorIDs", patches.data(), patches.size());
	SYSTEM_INFO info{};
	::GetSystemInfo(&info);
	std::set<std::uintptr_t> page_set;
	for (const auto& patch : patches) {
		const auto slot = patch.address + 8 * static_cast<std::uintptr_t>(patch.place);
		page_set.insert(slot - slot % info.dwPageSize);
	}
	const std::vector<std::uintptr_t> pages(page_set.begin(), page_set.end());

	std::vector<double> batch_ms;
	std::vector<double> single_ms;
	std::vector<double> floor_ms;
	int batch_calls = 0;
	int single_calls = 0;
	for (int run = 0; run < runs; ++run) {
		vh::test::reset_protect_calls();
		auto start = Clock::now();
		if (commit(prepared, nullptr) != vh::test::form_table_count) {
			std::fprintf(stderr, "the batch refused a table\n");
			return 1;
		}
		batch_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
		batch_calls = vh::test::protect_calls();
		vh::test::form_tables::restore();

		vh::test::reset_protect_calls();
		start = Clock::now();
		for (const auto& patch : patches) {
			swap(patch.address, static_cast<std::uint64_t>(patch.place), patch.value, nullptr, nullptr);
		}
		single_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
		single_calls = vh::test::protect_calls();
		vh::test::form_tables::restore();

		start = Clock::now();
		std::vector<DWORD> old(pages.size());
		for (std::size_t i = 0; i < pages.size(); ++i) {
			::VirtualProtect(reinterpret_cast<void*>(pages[i]), info.dwPageSize, PAGE_EXECUTE_READWRITE, &old[i]);
		}
		for (const auto& patch : patches) {
			std::atomic_ref(*reinterpret_cast<std::uintptr_t*>(patch.address + 8 * static_cast<std::uintptr_t>(patch.place)))
				.store(patch.value, std::memory_order_release);
		}
		for (std::size_t i = 0; i < pages.size(); ++i) {
			DWORD ignored = 0;
			::VirtualProtect(reinterpret_cast<void*>(pages[i]), info.dwPageSize, old[i], &ignored);
		}
		floor_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
		vh::test::form_tables::restore();
	}

	free_batch(prepared);

	const double floor = median(floor_ms);
	std::printf("Form-class table hooks: %zu slots on %zu pages, median of %d runs\n", patches.size(), pages.size(), runs);
	std::printf("  batch       %7.3f ms  %4d protect calls  %5.2fx the floor  %s\n", median(batch_ms), batch_calls,
		median(batch_ms) / floor, median(batch_ms) / floor <= 2.0 ? "(goal 2x: met)" : "(goal 2x: missed)");
	std::printf("  one by one  %7.3f ms  %4d protect calls  %5.2fx the floor\n", median(single_ms), single_calls,
		median(single_ms) / floor);
	std::printf("  floor       %7.3f ms  %4zu protect calls\n", floor, 2 * pages.size());
	return 0;
}
