// Editor-ID lookups as other plugins and the game get them, in the stand-in game with the
// real Varnhollow.dll, against a bare boost::unordered_flat_map<std::uint32_t, const char*>
// that holds the same FormIDs with the same text pointers (bench/lean/LeanMap.h), whose
// lookup is built twice: with the plugin's compiler and flags, and with GCC -O2. Every
// probe is set against both in the same round, and held to the faster of the two:
//
// - GetFormEditorID, found with GetProcAddress on the loaded plugin and called through
//   that pointer, against the bare lookup called through a pointer with the same FormID;
// - the game's own query: slot 77 of the form's hooked class table, the table read from
//   the form's first 8 bytes and the slot read at every call, as the game's code does,
//   against the bare lookup of the FormID read from the same form (both sides read the
//   form), and against the bare map asked the same way: copies of the forms whose first 8
//   bytes lead to a table of the bare build's own, whose slot 77 reads the FormID and
//   calls the bare lookup (the same loads and the same indirect call as the game's query);
//
// each with and without one more thread storing 100,000 new FormIDs a second through slot
// 78 (1,000 every 10 ms, from just before the probe until it ends).
//
// Setup: 1,000,000 distinct FormIDs, random below 0xFF000000 (the game's run-time
// FormIDs begin there) or consecutive from 0x02000000 (the first argument), stored through
// slot 78 of the 117 hooked form classes in turn. A probe makes 3,000,320 lookups in one
// shuffled order that holds each cached FormID three times (320 of them a fourth time),
// and adds each answer's pointer and first character to a checksum, which must come out
// the same for every probe: every side answers with the game's own pooled text.
//
// Equal contents. A bare map cannot take inserts while it is read, so it is never probed
// with a writer. Right after each probe with the writer it is given what the writer
// stored, in the writer's order, so that every bare probe finds exactly what the cache
// held when the probe before it ended (the program checks the counts). While a probe with
// the writer runs, the cache grows beyond that by up to 100,000 a second: the difference
// in size only ever counts against the plugin. Giving the bare map beforehand everything
// the writer will store would instead set the cache against a larger map, and a larger
// map misses more caches and TLB entries per lookup. Both were filled in the same order
// and grew as they went (no reserve).
//
// Statistics: paired rounds. In each round every probe and the two bare probes it is set
// against run one right after the other, in an order that turns by one place every round
// (each side first, second and third alike), and the pairs themselves in reversed order
// every other round, so that a change in the machine's load meets every side alike.
// Printed for each pair: the median of the per-round ratios against the faster bare build
// of that round (probe time / the lower bare time) with the lowest and highest, the
// median ratio against each build, and the median ns per lookup of each side; and one
// tab-separated "result" line a pair, which scripts/bench.sh gathers over several runs.
// A wrong answer on any side (a checksum that differs) ends the program with exit code 3.
//
// Run it from the build that ships (RelWithDebInfo), under Wine:
//   wine64 bench_cache_lookup.exe random|sequential [rounds, at least 10]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>
#include <windows.h>

#include <Varnhollow/EditorID.h>

#include "CacheTesting.h"
#include "FormTables.h"
#include "LeanMap.h"
#include "StringPool.h"

using namespace vh::test;
using vh::bench::LeanMap;
using Clock = std::chrono::steady_clock;

namespace
{
	constexpr std::size_t cached_count = 1000000;
	constexpr std::size_t lookups_per_probe = 3000320;
	constexpr int least_rounds = 10;
	constexpr std::uint32_t sequential_base = 0x02000000;
	constexpr std::uint32_t runtime_form_ids = 0xFF000000;
	constexpr std::size_t get_slot = 77;
	constexpr std::size_t writer_batch = 1000;
	constexpr auto writer_pause = std::chrono::milliseconds(10);
	constexpr double writer_rate = 100000;

	using GetEditorID = const char* (*)(const void* form);
	using vh::bench::LeanBuild;
	using vh::bench::LeanFind;

	double seconds_since(Clock::time_point start)
	{
		return std::chrono::duration<double>(Clock::now() - start).count();
	}

	std::size_t table_of(std::size_t index)
	{
		return index % form_table_count;
	}

	// Forms as the game holds them: each one's class table in its first 8 bytes, its
	// editor ID made in the pool beforehand (so that no side pays for the pool's growth),
	// and that pooled text, which every side must answer with.
	struct Forms
	{
		std::vector<std::uint32_t> ids;
		std::vector<StandInForm> forms;
		std::vector<std::string> texts;
		std::vector<const char*> pooled;

		explicit Forms(std::vector<std::uint32_t> form_ids) : ids(std::move(form_ids))
		{
			forms.reserve(ids.size());
			texts.reserve(ids.size());
			pooled.reserve(ids.size());
			char text[16];
			for (std::size_t i = 0; i < ids.size(); ++i) {
				forms.emplace_back(ids[i]);
				const void* const table = form_tables::address(table_of(i));
				std::memcpy(forms.back().header, &table, sizeof(table));
				std::snprintf(text, sizeof(text), "VH_%08X", static_cast<unsigned>(ids[i]));
				texts.emplace_back(text);
				pooled.push_back(StringPool::get().text_address(texts.back()));
			}
		}

		void store(std::size_t i) { form_tables::call_set(table_of(i), &forms[i], texts[i].c_str()); }
	};

	// The cached FormIDs and then the writer's, all distinct.
	std::vector<std::uint32_t> form_ids(bool random, std::size_t count)
	{
		std::vector<std::uint32_t> ids;
		ids.reserve(count);
		if (!random) {
			for (std::size_t i = 0; i < count; ++i) {
				ids.push_back(sequential_base + static_cast<std::uint32_t>(i));
			}
			return ids;
		}
		std::mt19937 generator(20240906);
		std::uniform_int_distribution<std::uint32_t> any_id(1, runtime_form_ids - 1);
		boost::unordered_flat_set<std::uint32_t> taken;
		taken.reserve(count);
		while (ids.size() < count) {
			const std::uint32_t id = any_id(generator);
			if (taken.insert(id).second) {
				ids.push_back(id);
			}
		}
		return ids;
	}

	// The game's own query: the form's class table, then slot 77 as it holds it now.
	const char* ask_slot(const StandInForm* form)
	{
		const GetEditorID* table = nullptr;
		std::memcpy(&table, form->header, sizeof(table));
		return table[get_slot](form);
	}

	struct Timed
	{
		double seconds = 0;
		std::uint64_t checksum = 0;
	};

	template <class Query, class Ask>
	Timed timed(const std::vector<Query>& queries, Ask ask)
	{
		std::uint64_t checksum = 0;
		const auto start = Clock::now();
		for (const Query query : queries) {
			const char* const text = ask(query);
			checksum += reinterpret_cast<std::uintptr_t>(text) + static_cast<unsigned char>(*text);
		}
		return { seconds_since(start), checksum };
	}

	// One more thread storing the writer's forms through slot 78, 1,000 every 10 ms, from
	// construction until `stop`. Starts storing before the constructor returns.
	class Writer
	{
	public:
		Writer(Forms& fresh, std::size_t& next) : _fresh(fresh), _next(next), _thread([this] { run(); })
		{
			while (!_started.load(std::memory_order_acquire)) {
				std::this_thread::yield();
			}
		}
		Writer(const Writer&) = delete;
		Writer& operator=(const Writer&) = delete;
		~Writer() { stop(); }

		void stop()
		{
			_stop.store(true, std::memory_order_relaxed);
			if (_thread.joinable()) {
				_thread.join();
			}
		}
		bool ran_out() const { return _ran_out; }

	private:
		void run()
		{
			auto next_batch = Clock::now();
			while (!_stop.load(std::memory_order_relaxed)) {
				if (_next + writer_batch > _fresh.ids.size()) {
					_ran_out = true;
					_started.store(true, std::memory_order_release);
					return;
				}
				for (std::size_t n = 0; n < writer_batch; ++n, ++_next) {
					_fresh.store(_next);
				}
				_started.store(true, std::memory_order_release);
				next_batch += writer_pause;
				std::this_thread::sleep_until(next_batch);
			}
		}

		Forms& _fresh;
		std::size_t& _next;
		std::atomic<bool> _started{ false };
		std::atomic<bool> _stop{ false };
		bool _ran_out = false;
		std::thread _thread;
	};

	enum class Probe
	{
		export_call,
		slot,
	};

	// What the bare side of a pair is: the bare lookup called with the FormID (read from the form
	// for slot 77), or the bare map behind a slot 77 of its own.
	enum class Against
	{
		call,
		slot,
	};

	struct Pair
	{
		const char* name;
		Probe probe;
		bool writer;
		Against against = Against::call;
		std::vector<double> ratios;                 // against the faster build of the round
		std::vector<double> build_ratios[2];        // against each build
		std::vector<double> probe_ns;
		std::vector<double> bare_ns[2];
		double writer_stores = 0;   // stores a second, the lowest of its probes
		bool ran_out = false;
	};

	double median(std::vector<double> values)
	{
		std::sort(values.begin(), values.end());
		const std::size_t middle = values.size() / 2;
		return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
	}

	[[noreturn]] void fail(const char* what)
	{
		std::fprintf(stderr, "!! %s\n", what);
		std::exit(3);
	}
}

int main(int argc, char** argv)
{
	const std::string_view kind = argc > 1 ? argv[1] : "random";
	if (kind != "random" && kind != "sequential") {
		std::fprintf(stderr, "usage: bench_cache_lookup random|sequential [rounds, at least %d]\n", least_rounds);
		return 1;
	}
	const int rounds = std::max(least_rounds, argc > 2 ? std::atoi(argv[2]) : least_rounds);

	const cache::Plugin plugin = cache::start_plugin();
	const auto editor_id = reinterpret_cast<VarnhollowGetFormEditorIDPointer>(
		reinterpret_cast<void*>(::GetProcAddress(plugin.host->module(), VARNHOLLOW_GET_FORM_EDITOR_ID_NAME)));
	const auto cache_info = reinterpret_cast<VarnhollowGetEditorIDCacheInfoPointer>(
		reinterpret_cast<void*>(::GetProcAddress(plugin.host->module(), VARNHOLLOW_GET_EDITOR_ID_CACHE_INFO_NAME)));
	if (editor_id == nullptr || cache_info == nullptr) {
		fail("the plugin did not load, or lacks its exports");
	}
	auto cached_now = [&] {
		VarnhollowCacheInfo info{};
		info.size = sizeof(info);
		if (!cache_info(&info) || info.enabled != 1) {
			fail("the plugin's cache is not on");
		}
		return static_cast<std::size_t>(info.count);
	};

	std::vector<std::uint32_t> ids = form_ids(kind == "random", cached_count);
	Forms cached(ids);
	LeanMap bare;
	const auto stores_start = Clock::now();
	for (std::size_t i = 0; i < cached_count; ++i) {
		cached.store(i);
	}
	const double store_seconds = seconds_since(stores_start);
	for (std::size_t i = 0; i < cached_count; ++i) {
		bare.emplace(cached.ids[i], cached.pooled[i]);
	}
	if (cached_now() != cached_count || bare.size() != cached_count) {
		fail("the cache or the bare map does not hold the 1,000,000 FormIDs stored");
	}

	const std::vector<LeanBuild> builds = vh::bench::lean_builds();
	for (std::size_t i = 0; i < cached_count; ++i) {
		const char* const expected = cached.pooled[i];
		if (editor_id(cached.ids[i]) != expected || builds[0].find(bare, cached.ids[i]) != expected ||
			builds[1].find(bare, cached.ids[i]) != expected || ask_slot(&cached.forms[i]) != expected) {
			fail("a cached FormID answered other than with its pooled text");
		}
	}

	std::vector<std::uint32_t> order(lookups_per_probe);
	for (std::size_t i = 0; i < order.size(); ++i) {
		order[i] = static_cast<std::uint32_t>(i % cached_count);
	}
	std::shuffle(order.begin(), order.end(), std::mt19937(7));
	std::vector<std::uint32_t> query_ids;
	std::vector<const StandInForm*> query_forms;
	query_ids.reserve(order.size());
	query_forms.reserve(order.size());
	for (const std::uint32_t index : order) {
		query_ids.push_back(cached.ids[index]);
		query_forms.push_back(&cached.forms[index]);
	}

	auto run_export = [&] { return timed(query_ids, [&](std::uint32_t id) { return editor_id(id); }); };
	auto run_slot = [&] { return timed(query_forms, [](const StandInForm* form) { return ask_slot(form); }); };
	// Each bare build, asked with the FormID, with the FormID read from the form, and through
	// a table of its own that copies of the forms lead to.
	struct BareSide
	{
		LeanFind find;
		std::vector<StandInForm> forms;
		std::vector<const StandInForm*> queries;
	};
	std::vector<BareSide> bare_sides;
	for (const LeanBuild& build : builds) {
		BareSide& side = bare_sides.emplace_back(BareSide{ build.find, { cached.forms.begin(), cached.forms.end() }, {} });
		const void* const table = build.table(bare, get_slot);
		for (StandInForm& form : side.forms) {
			std::memcpy(form.header, &table, sizeof(table));
		}
		side.queries.reserve(order.size());
		for (const std::uint32_t index : order) {
			side.queries.push_back(&side.forms[index]);
		}
	}
	auto run_bare_by_id = [&](const BareSide& side) {
		// Read once a probe: the compiler cannot know where it points, so the bare lookup
		// stays a call, as the export is.
		const LeanFind volatile find = side.find;
		const LeanFind lean_find = find;
		return timed(query_ids, [&](std::uint32_t id) { return lean_find(bare, id); });
	};
	auto run_bare_by_form = [&](const BareSide& side) {
		const LeanFind volatile find = side.find;
		const LeanFind lean_find = find;
		return timed(query_forms, [&](const StandInForm* form) { return lean_find(bare, form->formID); });
	};
	auto run_bare_by_slot = [&](const BareSide& side) {
		return timed(side.queries, [](const StandInForm* form) { return ask_slot(form); });
	};

	std::vector<Pair> pairs;
	pairs.push_back({ "with writer, GetFormEditorID", Probe::export_call, true });
	pairs.push_back({ "with writer, slot 77", Probe::slot, true });
	pairs.push_back({ "with writer, slot 77 vs a bare slot", Probe::slot, true, Against::slot });
	pairs.push_back({ "without writer, GetFormEditorID", Probe::export_call, false });
	pairs.push_back({ "without writer, slot 77", Probe::slot, false });
	pairs.push_back({ "without writer, slot 77 vs a bare slot", Probe::slot, false, Against::slot });
	// The writer's FormIDs, distinct from the cached ones: enough for every probe with the
	// writer to take three times as long as this first probe (slot 77 takes about twice).
	const Timed first = run_export();
	const std::uint64_t checksum = first.checksum;
	const auto writer_pairs =
		static_cast<std::size_t>(std::count_if(pairs.begin(), pairs.end(), [](const Pair& pair) { return pair.writer; }));
	const std::size_t writer_probes = writer_pairs * static_cast<std::size_t>(rounds);
	const auto fresh_count =
		static_cast<std::size_t>(writer_rate * first.seconds * 3 * static_cast<double>(writer_probes)) + 10 * writer_batch;
	ids = form_ids(kind == "random", cached_count + fresh_count);
	ids.erase(ids.begin(), ids.begin() + cached_count);
	Forms fresh(std::move(ids));
	std::size_t fresh_used = 0;

	for (int round = 0; round < rounds; ++round) {
		for (std::size_t n = 0; n < pairs.size(); ++n) {
			Pair& pair = pairs[round % 2 == 0 ? n : pairs.size() - 1 - n];
			auto probe = [&] {
				const std::size_t before = fresh_used;
				Timed result;
				if (pair.writer) {
					Writer writer(fresh, fresh_used);
					result = pair.probe == Probe::export_call ? run_export() : run_slot();
					writer.stop();
					pair.ran_out = pair.ran_out || writer.ran_out();
				} else {
					result = pair.probe == Probe::export_call ? run_export() : run_slot();
				}
				for (std::size_t i = before; i < fresh_used; ++i) {
					bare.emplace(fresh.ids[i], fresh.pooled[i]);
				}
				if (pair.writer) {
					const double rate = static_cast<double>(fresh_used - before) / result.seconds;
					pair.writer_stores = pair.writer_stores == 0 ? rate : std::min(pair.writer_stores, rate);
				}
				return result;
			};
			auto against = [&](const BareSide& side) {
				if (pair.against == Against::slot) {
					return run_bare_by_slot(side);
				}
				return pair.probe == Probe::export_call ? run_bare_by_id(side) : run_bare_by_form(side);
			};
			// Three sides, each first, second and third in turn.
			Timed probed;
			Timed bared[2];
			for (int place = 0; place < 3; ++place) {
				const int side = (place + round) % 3;
				if (side == 0) {
					probed = probe();
				} else {
					bared[side - 1] = against(bare_sides[static_cast<std::size_t>(side - 1)]);
				}
			}
			if (probed.checksum != checksum || bared[0].checksum != checksum || bared[1].checksum != checksum) {
				fail("a probe's checksum differs: some answer was not the pooled text");
			}
			if (cached_now() != bare.size()) {
				fail("the cache and the bare map hold different counts of FormIDs");
			}
			pair.ratios.push_back(probed.seconds / std::min(bared[0].seconds, bared[1].seconds));
			pair.probe_ns.push_back(probed.seconds * 1e9 / lookups_per_probe);
			for (std::size_t b = 0; b < 2; ++b) {
				pair.build_ratios[b].push_back(probed.seconds / bared[b].seconds);
				pair.bare_ns[b].push_back(bared[b].seconds * 1e9 / lookups_per_probe);
			}
		}
	}

	std::printf("editor-ID lookups, %.*s FormIDs: %zu cached through slot 78 (%.0f ns a store), %zu lookups a probe, "
				"%d paired rounds (built %s)\n",
		static_cast<int>(kind.size()), kind.data(), cached_count, store_seconds * 1e9 / cached_count, lookups_per_probe, rounds,
		VH_BENCH_BUILD_TYPE);
	std::printf("bare builds: [1] %s, [2] %s; the ratio is held to the faster of the two in each round\n", builds[0].compiler,
		builds[1].compiler);
	std::printf("%-40s %8s %8s %8s %8s %8s %9s %9s %9s %14s\n", "probe / faster bare lookup", "median", "lowest", "highest",
		"vs [1]", "vs [2]", "probe ns", "[1] ns", "[2] ns", "writer store/s");
	for (const Pair& pair : pairs) {
		const auto [lowest, highest] = std::minmax_element(pair.ratios.begin(), pair.ratios.end());
		std::printf("%-40s %7.2fx %7.2fx %7.2fx %7.2fx %7.2fx %9.1f %9.1f %9.1f", pair.name, median(pair.ratios), *lowest,
			*highest, median(pair.build_ratios[0]), median(pair.build_ratios[1]), median(pair.probe_ns), median(pair.bare_ns[0]),
			median(pair.bare_ns[1]));
		if (pair.writer) {
			std::printf(" %14.0f%s", pair.writer_stores, pair.ran_out ? " (ran out of FormIDs)" : "");
		}
		std::printf("\n");
	}
	std::printf("(the cache and the bare map held %zu FormIDs at the end; checksum %016llx)\n", bare.size(),
		static_cast<unsigned long long>(checksum));
	for (const Pair& pair : pairs) {
		std::printf("result\t%.*s\t%s\t%.4f\t%.2f\t%.2f\t%.2f\t%.4f\t%.4f\n", static_cast<int>(kind.size()), kind.data(),
			pair.name, median(pair.ratios), median(pair.probe_ns), median(pair.bare_ns[0]), median(pair.bare_ns[1]),
			median(pair.build_ratios[0]), median(pair.build_ratios[1]));
	}
	return 0;
}
