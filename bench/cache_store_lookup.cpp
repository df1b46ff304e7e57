// The editor-ID cache under load, in the stand-in game with the real plugin:
//
// - stores of 250,000 and 1,000,000 FormIDs through a hooked slot 78, against bare
//   inserts into the same map type with the same string-pool calls (goal: at most 2x);
// - lookups through GetFormEditorID and through a hooked slot 77 by 1, 4 and 8 threads
//   while one more thread stores 100,000 new FormIDs a second, against the same probes
//   on the bare map with no lock and no writer (goals: one reader within 2x of bare;
//   eight readers at least twice one reader, never fewer lookups than fewer readers);
// - the map's bytes per cached FormID, and its peak while it grows.
//
// Run it from a Release build: wine64 bench_cache_store_lookup.exe [seconds per probe]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "FormTables.h"
#include "GameIds.h"
#include "Host.h"
#include "StringPool.h"

#include "Fixes/EditorIDCache.h"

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

	MakeString* make_string() { return reinterpret_cast<MakeString*>(game_address(47386)); }
	ReleaseString* release_string() { return reinterpret_cast<ReleaseString*>(game_address(139340)); }

	// A handle with the plugin's copy, move and destroy rules, calling the pool directly.
	struct BareHandle
	{
		PoolEntry* entry = nullptr;
		std::uint64_t word = 0;

		BareHandle() = default;
		BareHandle(const BareHandle& other) : entry(other.entry), word(other.word)
		{
			if (entry != nullptr) {
				std::atomic_ref(entry->refcount).fetch_add(1, std::memory_order_relaxed);
			}
		}
		BareHandle(BareHandle&& other) noexcept : entry(other.entry), word(other.word) { other.entry = nullptr; }
		BareHandle& operator=(const BareHandle&) = delete;
		~BareHandle() { release_string()(reinterpret_cast<PoolHandle*>(this)); }
	};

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
		{
		}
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

	using BareMap = Fixes::EditorIDMapOf<BareHandle>;
	using CountedMap = Fixes::EditorIDMapOf<BareHandle, CountingAllocator<std::pair<const std::uint32_t, BareHandle>>>;

	// What EditorIDCache::store does, without the locks and the hook around it.
	template <class Map>
	void bare_store(Map& map, const StandInForm& form, const char* text)
	{
		BareHandle temporary;
		make_string()(reinterpret_cast<PoolHandle*>(&temporary), text, &form);
		BareHandle copy(temporary);
		map.try_emplace(form.formID, std::move(copy));
	}

	template <class Map>
	const char* bare_find(const Map& map, std::uint32_t id)
	{
		const auto it = map.find(id);
		if (it == map.end()) {
			return "";
		}
		const auto entry = Fixes::resolve_entry(reinterpret_cast<const Fixes::HostStringEntry*>(it->second.entry));
		return entry != nullptr ? entry->text() : "";
	}

	// The bare map asked the way the game asks slot 77: through a function pointer, with
	// the form, whose FormID the callee reads.
	const char* bare_get_editor_id(const BareMap& map, const void* form)
	{
		return bare_find(map, Fixes::form_id(form));
	}
	const char* (*volatile bare_get)(const BareMap&, const void*) = &bare_get_editor_id;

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

	struct StoreFigures
	{
		double hooked = 0;
		double bare = 0;
	};

	StoreFigures bench_stores(const Forms& forms, BareMap& bare)
	{
		StoreFigures figures;
		const std::size_t count = forms.forms.size();
		auto start = Clock::now();
		for (std::size_t i = 0; i < count; ++i) {
			form_tables::call_set(i % form_table_count, const_cast<StandInForm*>(&forms.forms[i]), forms.texts[i].c_str());
		}
		figures.hooked = seconds_since(start);

		start = Clock::now();
		for (std::size_t i = 0; i < count; ++i) {
			bare_store(bare, forms.forms[i], forms.texts[i].c_str());
		}
		figures.bare = seconds_since(start);
		return figures;
	}

	enum class Probe
	{
		export_call,
		slot77,
		bare,
		bare_indirect,
	};

	struct LookupFigures
	{
		double lookups_per_second = 0;
		double stores_per_second = 0;
	};

	LookupFigures bench_lookups(Probe probe, int readers, double seconds, const Forms& cached, GetFormEditorID* export_call,
		const BareMap& bare, const Forms* fresh, std::size_t& fresh_used)
	{
		std::atomic<bool> go{ false };
		std::atomic<bool> stop{ false };
		std::atomic<std::uint64_t> total{ 0 };
		std::atomic<std::uint64_t> empty_answers{ 0 };
		std::vector<std::thread> threads;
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
						case Probe::bare:
							text = bare_find(bare, cached.forms[index].formID);
							break;
						case Probe::bare_indirect:
							text = bare_get(bare, &cached.forms[index]);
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
			std::printf("  !! %llu lookups of cached FormIDs answered empty\n", static_cast<unsigned long long>(empty_answers.load()));
		}
		return { static_cast<double>(total.load()) / elapsed, static_cast<double>(stored.load()) / elapsed };
	}
}

int main(int argc, char** argv)
{
	const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
	std::printf("editor-ID cache benchmark (%.1f s per lookup probe)\n\n", seconds);

	std::printf("stores: hooked slot 78 vs bare map + pool calls\n");
	std::printf("%10s %14s %14s %8s\n", "FormIDs", "hooked ns/op", "bare ns/op", "ratio");
	// The game is patched once per process, so both rounds store into one plugin's cache,
	// each with FormIDs of its own.
	const std::unique_ptr<StandInHost> host = start_plugin();
	std::unique_ptr<Forms> cached;
	std::unique_ptr<BareMap> bare;
	std::uint32_t first_id = 0x00100000;
	for (const std::size_t count : { std::size_t{ 250000 }, std::size_t{ 1000000 } }) {
		cached = std::make_unique<Forms>(first_id, count, "EditorID_");
		first_id += 0x00100000;
		bare = std::make_unique<BareMap>();
		const auto figures = bench_stores(*cached, *bare);
		std::printf("%10zu %14.1f %14.1f %8.2f\n", count, figures.hooked * 1e9 / count, figures.bare * 1e9 / count,
			figures.hooked / figures.bare);
	}

	std::printf("\nmemory of the map alone (counting allocator)\n");
	std::printf("%10s %16s %16s\n", "FormIDs", "bytes/FormID", "peak bytes/FormID");
	for (const std::size_t count : { std::size_t{ 250000 }, std::size_t{ 1000000 } }) {
		Bytes::current = 0;
		Bytes::peak = 0;
		{
			CountedMap map;
			for (std::size_t i = 0; i < count; ++i) {
				bare_store(map, cached->forms[i], cached->texts[i].c_str());
			}
			std::printf("%10zu %16.1f %16.1f\n", count, static_cast<double>(Bytes::current.load()) / count,
				static_cast<double>(Bytes::peak.load()) / count);
		}
	}

	const auto export_call = host->exported<GetFormEditorID>("GetFormEditorID");
	const std::size_t fresh_count = static_cast<std::size_t>(100000 * seconds * 7) + 2000;
	const Forms fresh(0x00800000, fresh_count, "Fresh_");
	std::size_t fresh_used = 0;

	std::printf("\nlookups of 1,000,000 cached FormIDs, millions a second (all readers together)\n");
	std::printf("%-34s %10s %10s %10s\n", "probe", "1 reader", "4 readers", "8 readers");
	const struct
	{
		const char* name;
		Probe probe;
		bool writer;
	} rows[] = {
		{ "GetFormEditorID + writer", Probe::export_call, true },
		{ "slot 77 + writer", Probe::slot77, true },
		{ "GetFormEditorID, no writer", Probe::export_call, false },
		{ "bare map, no lock, no writer", Probe::bare, false },
		{ "bare map, called like slot 77", Probe::bare_indirect, false },
	};
	double one_reader[std::size(rows)] = {};
	for (std::size_t row = 0; row < std::size(rows); ++row) {
		std::printf("%-34s", rows[row].name);
		double stores = 0;
		for (const int readers : { 1, 4, 8 }) {
			const auto figures = bench_lookups(rows[row].probe, readers, seconds, *cached, export_call, *bare,
				rows[row].writer ? &fresh : nullptr, fresh_used);
			if (readers == 1) {
				one_reader[row] = figures.lookups_per_second;
			}
			stores = std::max(stores, figures.stores_per_second);
			std::printf(" %10.1f", figures.lookups_per_second / 1e6);
			std::fflush(stdout);
		}
		if (rows[row].writer) {
			std::printf("   (writer: %.0f stores/s)", stores);
		}
		std::printf("\n");
	}
	std::printf("\none reader, hooked time / bare time: GetFormEditorID %.2fx (vs bare map), slot 77 %.2fx (vs bare map "
				"called like slot 77), slot 77 %.2fx (vs bare map)\n",
		one_reader[3] / one_reader[0], one_reader[4] / one_reader[1], one_reader[3] / one_reader[1]);
	return 0;
}
