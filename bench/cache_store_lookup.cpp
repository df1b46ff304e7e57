// The editor-ID cache under load, in the stand-in game with the real plugin:
//
// - stores of 250,000 and 1,000,000 FormIDs through a hooked slot 78, against a bare map
//   doing the same job (bench/lean/LeanMap.h): the same string-pool calls, the handle in a
//   boost::unordered_flat_map and a bare reverse index of the names beside it (a second
//   boost::unordered_flat_map, keyed by the same hash of the same text); goal: at most
//   1.0x. The bare map without the reverse index is the second row. Each bare side is
//   built twice, with the plugin's compiler and flags and with GCC -O2; the ratio is
//   held to the faster, and both are printed. Every bare map holds the same FormIDs as
//   the cache, and afterwards every side is asked for every text it was given: a wrong
//   answer ends the program with exit code 3;
// - lookups through GetFormEditorID and through a hooked slot 77 by 1, 4 and 8 threads
//   while one more thread stores 100,000 new FormIDs a second, beside the same probes on
//   the bare map of each build, called as the export is, with no lock and no writer (goal:
//   eight readers at least 7x one reader). The one-reader comparison with the bare map is
//   bench/cache_lookup.cpp;
// - eight readers while a writer stores flat out and the index grows: the lowest count
//   of lookups in any 10 ms window against the median without a writer (goal: at least
//   half);
// - bytes per cached FormID of the plugin's store (index, handles, and everything else it
//   holds) at 1,000,000 and 4,000,000, and the most it holds per FormID while it grows,
//   with boost::unordered_flat_map beside it.
//
// Run it from a Release build:
//   wine64 bench_cache_store_lookup.exe [seconds per probe] [growth | memory | stores]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <windows.h>

#include "FormTables.h"
#include "GameIds.h"
#include "Host.h"
#include "StringPool.h"

#include "Fixes/EditorIDCache.h"
#include "LeanMap.h"
#include "PooledHandle.h"

using namespace vh::test;
using Clock = std::chrono::steady_clock;

namespace
{
	const char* const cache_only_ini =
		"[Fixes]\r\nbCacheEditorIDs = true\r\n[Tweaks]\r\nbGrabWithoutStealing = false\r\nbSkipJailOnPayFine = false\r\n"
		"bDontPickupReadBooks = false\r\nbDisableSpaceshipDockingIMOD = false\r\n";

	using MakeString = void(PoolHandle*, const char*, const void*);
	using ReleaseString = void(PoolHandle*);
	using GetFormEditorID = const char*(std::uint32_t);

	MakeString* make_string()
	{
		return reinterpret_cast<MakeString*>(game_address(47386));
	}
	ReleaseString* release_string()
	{
		return reinterpret_cast<ReleaseString*>(game_address(139340));
	}

	// A handle with the plugin's copy, move and destroy rules, calling the pool directly.
	struct GamePool
	{
		static void release(void* handle) { release_string()(static_cast<PoolHandle*>(handle)); }
	};
	using BareHandle = vh::bench::PooledHandle<GamePool>;

	// The plugin's store needs this much of the process: the plugin's own calls.

	struct Bytes
	{
		static inline std::atomic<std::int64_t> current{ 0 };
		static inline std::atomic<std::int64_t> peak{ 0 };
	};

	template <class T>
	struct CountingAllocator
	{
		using value_type = T;
		CountingAllocator() = default;
		template <class U>
		CountingAllocator(const CountingAllocator<U>&) noexcept
		{}
		T* allocate(std::size_t n)
		{
			const auto size = static_cast<std::int64_t>(n * sizeof(T));
			const auto now = Bytes::current.fetch_add(size) + size;
			auto peak = Bytes::peak.load();
			while (now > peak && !Bytes::peak.compare_exchange_weak(peak, now)) {
			}
			return std::allocator<T>().allocate(n);
		}
		void deallocate(T* p, std::size_t n)
		{
			Bytes::current -= static_cast<std::int64_t>(n * sizeof(T));
			std::allocator<T>().deallocate(p, n);
		}
		template <class U>
		bool operator==(const CountingAllocator<U>&) const noexcept
		{
			return true;
		}
	};

	template <class Value, class Allocator = std::allocator<std::pair<const std::uint32_t, Value>>>
	using BoostMapOf =
		boost::unordered_flat_map<std::uint32_t, Value, boost::hash<std::uint32_t>, std::equal_to<std::uint32_t>, Allocator>;
	using BareMap = BoostMapOf<BareHandle>;
	using CountedMap = BoostMapOf<BareHandle, CountingAllocator<std::pair<const std::uint32_t, BareHandle>>>;

	// The plugin's own store, built into this program.
	struct StoreHandle : BareHandle
	{
		using BareHandle::BareHandle;
		const Fixes::HostStringEntry* entry() const { return entry_of(); }
	};
	using CountedStore = Fixes::EditorIDStore<StoreHandle, CountingAllocator<std::byte>>;

	// What EditorIDCache::store does, without the locks and the hook around it.
	template <class Map>
	void bare_store(Map& map, const StandInForm& form, const char* text)
	{
		BareHandle temporary;
		make_string()(reinterpret_cast<PoolHandle*>(&temporary), text, &form);
		BareHandle copy(temporary);
		map.try_emplace(form.formID, std::move(copy));
	}

	// What EditorIDCache::store does, on the plugin's store built into this program.
	template <class Store>
	void local_store(Store& store, const StandInForm& form, const char* text)
	{
		const auto hashed = store.prefetch(form.formID, text);
		StoreHandle temporary;
		make_string()(reinterpret_cast<PoolHandle*>(&temporary), text, &form);
		if (store.contains(form.formID)) {
			const StoreHandle unused(temporary);
			return;
		}
		store.insert_copy(form.formID, temporary, text, hashed);
	}

	struct Forms
	{
		std::vector<StandInForm> forms;
		std::vector<std::string> texts;

		Forms(std::uint32_t first, std::size_t count, const char* prefix)
		{
			forms.reserve(count);
			texts.reserve(count);
			for (std::size_t i = 0; i < count; ++i) {
				forms.emplace_back(first + static_cast<std::uint32_t>(i));
				texts.push_back(prefix + std::to_string(i));
				// Both sides find the pool entry made already: the pool's own growth is
				// not what is measured.
				StringPool::get().entry(texts.back());
			}
		}
	};

	double seconds_since(Clock::time_point start)
	{
		return std::chrono::duration<double>(Clock::now() - start).count();
	}

	std::unique_ptr<StandInHost> start_plugin()
	{
		form_tables::restore();
		HostOptions options;
		options.base_ini = cache_only_ini;
		auto host = std::make_unique<StandInHost>(std::move(options));
		if (!host->load()) {
			std::fprintf(stderr, "the plugin did not load\n");
			std::exit(2);
		}
		host->post_load();
		return host;
	}

	// The string calls as the bare stores make them.
	void pool_make(void* handle, const char* text, const void* form)
	{
		make_string()(static_cast<PoolHandle*>(handle), text, form);
	}
	void pool_release(void* handle)
	{
		release_string()(static_cast<PoolHandle*>(handle));
	}
	const VhLeanPool bare_pool{ &pool_make, &pool_release };

	// The bare sides of the stores: for each build, the map with the reverse index of the
	// names, and the map alone.
	struct BareSide
	{
		const vh::bench::LeanBuild* build;
		bool named;
		void* stores;
		double seconds = 0;
	};

	struct StoreFigures
	{
		double hooked = 0;
		double bare[4] = {};   // named [1], named [2], plain [1], plain [2]
	};

	// The sides take turns, 25,000 stores at a time, and the one that goes first changes
	// every turn: each meets the pool's entries of a turn as warm as the others do, and
	// all grow side by side.
	StoreFigures bench_stores(const Forms& forms, std::vector<BareSide>& bare)
	{
		StoreFigures figures;
		const std::size_t count = forms.forms.size();
		constexpr std::size_t turn = 25000;
		const std::size_t sides = bare.size() + 1;
		for (std::size_t first = 0; first < count; first += turn) {
			const std::size_t end = std::min(count, first + turn);
			for (std::size_t place = 0; place < sides; ++place) {
				const std::size_t side = (place + first / turn) % sides;
				const auto start = Clock::now();
				if (side == 0) {
					for (std::size_t i = first; i < end; ++i) {
						form_tables::call_set(
							i % form_table_count, const_cast<StandInForm*>(&forms.forms[i]), forms.texts[i].c_str());
					}
					figures.hooked += seconds_since(start);
				} else {
					BareSide& bare_side = bare[side - 1];
					const auto store = bare_side.build->stores.store;
					for (std::size_t i = first; i < end; ++i) {
						store(bare_side.stores, &forms.forms[i], forms.texts[i].c_str());
					}
					bare_side.seconds += seconds_since(start);
				}
			}
		}
		for (std::size_t b = 0; b < bare.size(); ++b) {
			figures.bare[b] = bare[b].seconds;
			bare[b].seconds = 0;
		}
		return figures;
	}

	// Every side answers every form with the text it was given, by FormID and, where it
	// keeps names, by name.
	void check_stores(const Forms& forms, const std::vector<BareSide>& bare, GetFormEditorID* export_call)
	{
		for (std::size_t i = 0; i < forms.forms.size(); ++i) {
			const auto id = forms.forms[i].formID;
			const char* const text = forms.texts[i].c_str();
			if (std::strcmp(export_call(id), text) != 0) {
				std::fprintf(stderr, "!! the cache answers %08X other than with its text\n", static_cast<unsigned>(id));
				std::exit(3);
			}
			for (const BareSide& side : bare) {
				if (std::strcmp(side.build->stores.text(side.stores, id), text) != 0 ||
					(side.named && side.build->stores.form(side.stores, text) != id)) {
					std::fprintf(stderr, "!! the bare map (%s) answers %08X or its name wrong\n", side.build->compiler,
						static_cast<unsigned>(id));
					std::exit(3);
				}
			}
		}
	}

	enum class Probe
	{
		export_call,
		slot77,
		bare_first,    // the bare map of the plugin's compiler, called as the export is
		bare_second,   // the same, built by GCC
	};

	struct LookupFigures
	{
		double lookups_per_second = 0;
		double stores_per_second = 0;
	};

	struct Subjects
	{
		const Forms* cached = nullptr;
		GetFormEditorID* export_call = nullptr;
		const vh::bench::LeanMap* bare = nullptr;
		vh::bench::LeanFind bare_find[2] = {};
	};

	LookupFigures bench_lookups(
		Probe probe, int readers, double seconds, const Subjects& subjects, const Forms* fresh, std::size_t& fresh_used)
	{
		std::atomic<bool> go{ false };
		std::atomic<bool> stop{ false };
		std::atomic<std::uint64_t> total{ 0 };
		std::atomic<std::uint64_t> empty_answers{ 0 };
		std::vector<std::thread> threads;
		const Forms& cached = *subjects.cached;
		const auto export_call = subjects.export_call;
		const vh::bench::LeanMap& bare = *subjects.bare;
		const std::size_t count = cached.forms.size();
		for (int r = 0; r < readers; ++r) {
			threads.emplace_back([&, r] {
				std::uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(r + 1);
				std::uint64_t done = 0;
				std::uint64_t empties = 0;
				while (!go.load(std::memory_order_acquire)) {
					std::this_thread::yield();
				}
				while (!stop.load(std::memory_order_relaxed)) {
					for (int n = 0; n < 256; ++n) {
						state ^= state << 13;
						state ^= state >> 7;
						state ^= state << 17;
						const std::size_t index = static_cast<std::size_t>(state % count);
						const char* text = nullptr;
						switch (probe) {
						case Probe::export_call:
							text = export_call(cached.forms[index].formID);
							break;
						case Probe::slot77:
							text = form_tables::call_get(index % form_table_count, &cached.forms[index]);
							break;
						case Probe::bare_first:
							text = subjects.bare_find[0](bare, cached.forms[index].formID);
							break;
						case Probe::bare_second:
							text = subjects.bare_find[1](bare, cached.forms[index].formID);
							break;
						}
						empties += *text == '\0' ? 1 : 0;
					}
					done += 256;
				}
				total += done;
				empty_answers += empties;
			});
		}

		std::atomic<std::uint64_t> stored{ 0 };
		std::thread writer;
		if (fresh != nullptr) {
			writer = std::thread([&] {
				while (!go.load(std::memory_order_acquire)) {
					std::this_thread::yield();
				}
				// 100,000 stores a second, in batches of 1,000 every 10 ms.
				auto next = Clock::now();
				while (!stop.load(std::memory_order_relaxed) && fresh_used + 1000 <= fresh->forms.size()) {
					for (int n = 0; n < 1000; ++n, ++fresh_used) {
						form_tables::call_set(fresh_used % form_table_count, const_cast<StandInForm*>(&fresh->forms[fresh_used]),
							fresh->texts[fresh_used].c_str());
					}
					stored += 1000;
					next += std::chrono::milliseconds(10);
					std::this_thread::sleep_until(next);
				}
			});
		}

		const auto start = Clock::now();
		go.store(true, std::memory_order_release);
		std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
		stop = true;
		for (auto& thread : threads) {
			thread.join();
		}
		if (writer.joinable()) {
			writer.join();
		}
		const double elapsed = seconds_since(start);
		if (empty_answers.load() != 0) {
			std::printf(
				"  !! %llu lookups of cached FormIDs answered empty\n", static_cast<unsigned long long>(empty_answers.load()));
		}
		return { static_cast<double>(total.load()) / elapsed, static_cast<double>(stored.load()) / elapsed };
	}

	struct GrowthFigures
	{
		double steady = 0;           // median lookups a second over the 10 ms windows without a writer
		double lowest_steady = 0;    // the lowest window without a writer
		double lowest_writing = 0;   // the lowest window while the writer ran
		std::size_t growths = 0;
		double longest_growth = 0;
		double stores_per_second = 0;
	};

	// Eight readers look up cached FormIDs through GetFormEditorID; after half a second
	// without a writer, one thread stores `stores` new FormIDs through slot 78 as fast as
	// it can, which grows the index all the time. A store that takes 15 ms or more is
	// counted as a stall (a store takes microseconds, a split of a block tens of them, and
	// the scheduler's preemptions here are 4 to 8 ms).
	GrowthFigures bench_growth(const Subjects& subjects, std::size_t stores, std::uint32_t first_id)
	{
		using Seconds = std::chrono::duration<double>;
		constexpr int reader_count = 8;
		constexpr double growth_store = 0.015;
		struct alignas(64) Counter
		{
			std::atomic<std::uint64_t> lookups{ 0 };
		};
		Counter counters[reader_count];
		std::atomic<bool> stop{ false };
		std::atomic<bool> writing{ false };
		std::atomic<bool> written{ false };
		Clock::time_point origin;
		std::vector<std::pair<double, double>> growth_stores;   // start and length, from `origin`
		std::vector<std::pair<double, double>> windows;         // end and lookups a second
		const Forms& cached = *subjects.cached;
		const std::size_t count = cached.forms.size();
		std::vector<std::thread> threads;
		for (int r = 0; r < reader_count; ++r) {
			threads.emplace_back([&, r] {
				std::uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(r + 1);
				std::uint64_t done = 0;
				while (!stop.load(std::memory_order_relaxed)) {
					for (int n = 0; n < 64; ++n) {
						state ^= state << 13;
						state ^= state >> 7;
						state ^= state << 17;
						const char* text = subjects.export_call(cached.forms[state % count].formID);
						if (*text == '\0') {
							std::printf("  !! a cached FormID answered empty\n");
						}
					}
					done += 64;
					counters[r].lookups.store(done, std::memory_order_relaxed);
				}
			});
		}
		std::thread writer([&] {
			while (!writing.load(std::memory_order_acquire)) {
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
			StandInForm form;
			for (std::size_t i = 0; i < stores; ++i) {
				form.formID = first_id + static_cast<std::uint32_t>(i);
				const auto before = Clock::now();
				form_tables::call_set(i % form_table_count, &form, cached.texts[i % 4096].c_str());
				const double took = Seconds(Clock::now() - before).count();
				if (took >= growth_store) {
					growth_stores.emplace_back(Seconds(before - origin).count(), took);
				}
			}
			written.store(true, std::memory_order_release);
		});

		auto total = [&] {
			std::uint64_t sum = 0;
			for (auto& counter : counters) {
				sum += counter.lookups.load(std::memory_order_relaxed);
			}
			return sum;
		};
		std::vector<double> steady;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		auto last = total();
		auto last_time = Clock::now();
		auto next = last_time;
		const auto writer_start_at = last_time + std::chrono::milliseconds(500);
		bool started = false;
		for (;;) {
			next += std::chrono::milliseconds(10);
			std::this_thread::sleep_until(next);
			const auto now = Clock::now();
			const auto sum = total();
			const double rate = static_cast<double>(sum - last) / Seconds(now - last_time).count();
			last = sum;
			last_time = now;
			if (!started) {
				steady.push_back(rate);
				if (now >= writer_start_at) {
					started = true;
					origin = now;
					writing.store(true, std::memory_order_release);
				}
				continue;
			}
			if (written.load(std::memory_order_acquire)) {
				break;   // the last window is partly after the writer: not counted
			}
			windows.emplace_back(Seconds(now - origin).count(), rate);
		}
		stop = true;
		for (auto& thread : threads) {
			thread.join();
		}
		writer.join();

		GrowthFigures figures;
		figures.stores_per_second = static_cast<double>(stores) / Seconds(Clock::now() - origin).count();
		std::sort(steady.begin(), steady.end());
		figures.steady = steady[steady.size() / 2];
		figures.lowest_steady = steady.front();
		figures.lowest_writing = 1e300;
		for (const auto& window : windows) {
			figures.lowest_writing = std::min(figures.lowest_writing, window.second);
		}
		figures.growths = growth_stores.size();
		for (const auto& growth : growth_stores) {
			figures.longest_growth = std::max(figures.longest_growth, growth.second);
		}
		return figures;
	}

	// Fills a container with `count` new FormIDs through `store_one` and prints the bytes
	// it holds per FormID at the end and the most it held per FormID stored so far at any
	// moment (which comes while it grows, old and new storage side by side).
	template <class Container, class StoreOne>
	void print_memory(const char* name, std::size_t count, StoreOne store_one)
	{
		Bytes::current = 0;
		Bytes::peak = 0;
		double worst = 0;
		auto note = [&](std::size_t entries) {
			if (entries >= 10000) {
				worst = std::max(worst, static_cast<double>(Bytes::peak.load()) / static_cast<double>(entries));
			}
			Bytes::peak = Bytes::current.load();
		};
		{
			Container container;
			StandInForm form;
			for (std::size_t i = 0; i < count; ++i) {
				note(container.size());
				form.formID = 0x02000000 + static_cast<std::uint32_t>(i);
				// A text of its own for every FormID, so that the store keeps a name for each.
				char text[24];
				std::snprintf(text, sizeof(text), "Memory_%08X", static_cast<unsigned>(form.formID));
				store_one(container, form, text);
			}
			note(container.size());
			std::printf("%-32s %10zu %12.1f", name, count, static_cast<double>(Bytes::current.load()) / count);
		}
		std::printf(" %12.1f\n", worst);
	}
}

int main(int argc, char** argv)
{
	const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
	std::printf("editor-ID cache benchmark (%.1f s per lookup probe)\n\n", seconds);

	// "growth" as a second argument runs the stores and the growth probe alone, "memory"
	// the stores and the memory rows, and "stores" the stores alone.
	const std::string mode = argc > 2 ? argv[2] : "";
	const bool growth_only = mode == "growth";
	const bool memory_only = mode == "memory";
	const bool stores_only = mode == "stores" || mode == "named";
	const std::vector<vh::bench::LeanBuild> builds = vh::bench::lean_builds();
	std::vector<BareSide> bare_sides;
	for (const bool named : { true, false }) {
		for (const auto& build : builds) {
			bare_sides.push_back({ &build, named, build.stores.create(&bare_pool, named ? 1 : 0) });
		}
	}
	std::printf("stores: hooked slot 78 vs the bare map doing the same job (pool calls, the map, a bare reverse index of "
				"the names),\nand vs the bare map alone; bare builds: [1] %s, [2] %s; each ratio against the faster\n",
		builds[0].compiler, builds[1].compiler);
	std::printf("%10s %-22s %14s %14s %14s %8s\n", "FormIDs", "against", "hooked ns/op", "bare [1] ns/op", "bare [2] ns/op",
		"ratio");
	// The game is patched once per process, so both rounds store into one plugin's cache,
	// each with FormIDs of its own, and the bare maps keep the first round's too.
	const std::unique_ptr<StandInHost> host = start_plugin();
	const auto export_call = host->exported<GetFormEditorID>("GetFormEditorID");
	std::vector<std::unique_ptr<Forms>> rounds;
	std::uint32_t first_id = 0x00100000;
	double store_ratio[2][2] = {};
	// Every FormID has an editor ID of its own, as in the game, where two FormIDs seldom
	// share one.
	const std::pair<std::size_t, const char*> round_sizes[] = { { 250000, "EditorID_" }, { 1000000, "EditorID_More_" } };
	for (const auto& [count, prefix] : round_sizes) {
		rounds.push_back(std::make_unique<Forms>(first_id, count, prefix));
		first_id += 0x00100000;
		const auto figures = bench_stores(*rounds.back(), bare_sides);
		check_stores(*rounds.back(), bare_sides, export_call);
		const double per = 1e9 / static_cast<double>(count);
		for (int job = 0; job < 2; ++job) {
			const double faster = std::min(figures.bare[2 * job], figures.bare[2 * job + 1]);
			store_ratio[rounds.size() - 1][job] = figures.hooked / faster;
			std::printf("%10zu %-22s %14.1f %14.1f %14.1f %7.2fx\n", count, job == 0 ? "map + reverse index" : "map alone",
				figures.hooked * per, figures.bare[2 * job] * per, figures.bare[2 * job + 1] * per, figures.hooked / faster);
		}
	}
	for (const BareSide& side : bare_sides) {
		side.build->stores.free(side.stores);
	}
	if (stores_only) {
		return 0;
	}
	const Forms& cached = *rounds.back();

	// Every map probed holds what the plugin's cache holds: both rounds, and after each
	// run with a writer, what the writer added.
	vh::bench::LeanMap lean;
	auto mirror = [&](const Forms& forms, std::size_t from, std::size_t to) {
		for (std::size_t i = from; i < to; ++i) {
			lean.emplace(forms.forms[i].formID, StringPool::get().text_address(forms.texts[i]));
		}
	};
	for (const auto& round : rounds) {
		mirror(*round, 0, round->forms.size());
	}

	Subjects subjects;
	subjects.cached = &cached;
	subjects.export_call = export_call;
	subjects.bare = &lean;
	subjects.bare_find[0] = builds[0].find;
	subjects.bare_find[1] = builds[1].find;
	// The table's two writer rows take `seconds` at each of three reader counts; one
	// second more for the slack.
	const std::size_t fresh_count = static_cast<std::size_t>(100000 * seconds * 7) + 4000;
	const Forms fresh(0x00800000, fresh_count, "Fresh_");
	std::size_t fresh_used = 0;

	double rates[5][3] = {};
	if (!growth_only && !memory_only) {
		std::printf("\nlookups of 1,000,000 of the cached FormIDs, millions a second (all readers together)\n");
		const struct
		{
			const char* name;
			Probe probe;
			bool writer;
		} rows[] = {
			{ "bare map [1], no lock, no writer", Probe::bare_first, false },
			{ "bare map [2], no lock, no writer", Probe::bare_second, false },
			{ "GetFormEditorID, no writer", Probe::export_call, false },
			{ "GetFormEditorID + writer", Probe::export_call, true },
			{ "slot 77 + writer", Probe::slot77, true },
		};
		constexpr int reader_counts[] = { 1, 4, 8 };
		static_assert(std::size(rows) == std::size(rates) && std::size(reader_counts) == std::size(rates[0]));
		double writer_rate[std::size(rows)] = {};
		// All rows with one reader first, then with four, then eight, so that rows compared
		// with each other probe maps of nearly the same size; the bare ones go first.
		for (std::size_t column = 0; column < std::size(reader_counts); ++column) {
			for (std::size_t row = 0; row < std::size(rows); ++row) {
				const std::size_t before = fresh_used;
				const auto figures = bench_lookups(
					rows[row].probe, reader_counts[column], seconds, subjects, rows[row].writer ? &fresh : nullptr, fresh_used);
				rates[row][column] = figures.lookups_per_second;
				writer_rate[row] = std::max(writer_rate[row], figures.stores_per_second);
				mirror(fresh, before, fresh_used);
			}
		}
		std::printf("%-40s %10s %10s %10s\n", "probe", "1 reader", "4 readers", "8 readers");
		for (std::size_t row = 0; row < std::size(rows); ++row) {
			std::printf(
				"%-40s %10.1f %10.1f %10.1f", rows[row].name, rates[row][0] / 1e6, rates[row][1] / 1e6, rates[row][2] / 1e6);
			if (rows[row].writer) {
				std::printf("   (writer: %.0f stores/s)", writer_rate[row]);
			}
			std::printf("\n");
		}
		std::printf("(the cache held %zu FormIDs at the end)\n", lean.size());
	}

	GrowthFigures growth;
	if (!memory_only) {
		std::printf("\nwhile the table grows: 8 readers through GetFormEditorID, one writer storing flat out\n");
		growth = bench_growth(subjects, 3000000, 0x01000000);
		std::printf(
			"  steady: %.1f M/s (median 10 ms window; lowest %.1f M/s)\n", growth.steady / 1e6, growth.lowest_steady / 1e6);
		std::printf("  lowest 10 ms window while writing %.1f M/s (%.2fx of steady); %zu stores took 15 ms or more (the "
					"longest %.1f ms); writer %.0f stores/s\n",
			growth.lowest_writing / 1e6, growth.lowest_writing / growth.steady, growth.growths, growth.longest_growth * 1e3,
			growth.stores_per_second);
	}
	if (growth_only) {
		return 0;
	}

	std::printf("\nmemory, counting allocator: bytes per cached FormID\n");
	std::printf("%-32s %10s %12s %12s\n", "structure", "FormIDs", "when full", "peak growing");
	for (const std::size_t count : { std::size_t{ 1000000 }, std::size_t{ 4000000 } }) {
		print_memory<CountedStore>("the plugin's store", count, local_store<CountedStore>);
		print_memory<CountedMap>("boost::unordered_flat_map", count, bare_store<CountedMap>);
	}

	if (memory_only) {
		return 0;
	}

	std::printf("\nratios, this run:\n");
	const double faster_bare = std::max(rates[0][0], rates[1][0]);
	std::printf("  one reader, hooked time / bare time against the faster bare build: GetFormEditorID + writer %.2fx, "
				"slot 77 + writer %.2fx\n",
		faster_bare / rates[3][0], faster_bare / rates[4][0]);
	std::printf("  eight readers / one reader, with the writer: GetFormEditorID %.1fx, slot 77 %.1fx\n",
		rates[3][2] / rates[3][0], rates[4][2] / rates[4][0]);
	std::printf("  stores, hooked / the faster bare map with a reverse index: %.2fx (250,000), %.2fx (1,000,000 after the "
				"250,000); / the bare map alone: %.2fx, %.2fx\n",
		store_ratio[0][0], store_ratio[1][0], store_ratio[0][1], store_ratio[1][1]);
	std::printf("  growth: lowest window while writing / steady %.2fx\n", growth.lowest_writing / growth.steady);
	return 0;
}
