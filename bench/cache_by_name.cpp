// The editor-ID cache asked by name, in the stand-in game with the real plugin: 1,000,000
// FormIDs stored through a hooked slot 78, then GetFormIDByEditorID asked for their
// names (in other letter case, in a shuffled order) against boost::unordered_flat_map
// keyed by the same texts with a case-blind hash and comparison (goal: at most 1.3x).
// The two take turns in paired rounds, the order reversed every round; the median ratio
// is printed, with the throughputs.
//
// Run it from a Release build: wine64 bench_cache_by_name.exe [seconds per round]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <windows.h>

#include "FormTables.h"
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

	using ByName = std::uint32_t(const char*);

	struct CaseBlindHash
	{
		std::size_t operator()(std::string_view text) const noexcept { return Fixes::name_hash(text.data(), text.size()); }
	};
	struct CaseBlindEqual
	{
		bool operator()(std::string_view a, std::string_view b) const noexcept
		{
			return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
				return Fixes::fold_case(x) == Fixes::fold_case(y);
			});
		}
	};
	using BareMap = boost::unordered_flat_map<std::string_view, std::uint32_t, CaseBlindHash, CaseBlindEqual>;

	// The bare map asked the way a plugin asks the export: a NUL-terminated text.
	std::uint32_t bare_find(const BareMap& map, const char* text)
	{
		const auto it = map.find(std::string_view(text, ::strnlen(text, Fixes::max_name_length + 1)));
		return it != map.end() ? it->second : 0;
	}

	double seconds_since(Clock::time_point start)
	{
		return std::chrono::duration<double>(Clock::now() - start).count();
	}

	// Lookups a second over `seconds`, asking `queries` round and round.
	template <class Ask>
	double rate(double seconds, const std::vector<const char*>& queries, Ask ask, std::uint64_t& sink)
	{
		std::uint64_t done = 0;
		const auto start = Clock::now();
		std::size_t at = 0;
		do {
			for (int i = 0; i < 4096; ++i) {
				sink += ask(queries[at]);
				if (++at == queries.size()) {
					at = 0;
				}
			}
			done += 4096;
		} while (seconds_since(start) < seconds);
		return static_cast<double>(done) / seconds_since(start);
	}
}

int main(int argc, char** argv)
{
	const double seconds = argc > 1 ? std::atof(argv[1]) : 0.2;
	constexpr std::size_t count = 1000000;

	form_tables::restore();
	HostOptions options;
	options.base_ini = cache_only_ini;
	StandInHost host(std::move(options));
	if (!host.load()) {
		std::fprintf(stderr, "the plugin did not load\n");
		return 2;
	}
	host.post_load();
	auto* const by_name = host.exported<ByName>("GetFormIDByEditorID");

	std::vector<StandInForm> forms;
	std::vector<std::string> texts;
	forms.reserve(count);
	texts.reserve(count);
	for (std::size_t i = 0; i < count; ++i) {
		forms.emplace_back(0x0100'0000 + static_cast<std::uint32_t>(i));
		texts.push_back("VH_BenchForm_" + std::to_string(i));
		StringPool::get().entry(texts.back());
	}
	const auto stores_start = Clock::now();
	for (std::size_t i = 0; i < count; ++i) {
		form_tables::call_set(i % form_table_count, &forms[i], texts[i].c_str());
	}
	const double store_seconds = seconds_since(stores_start);

	BareMap bare;
	const auto bare_start = Clock::now();
	for (std::size_t i = 0; i < count; ++i) {
		bare.try_emplace(texts[i], forms[i].formID);
	}
	const double bare_seconds = seconds_since(bare_start);

	// Asked in upper case, in a shuffled order; every answer checked once.
	std::vector<std::string> asked(texts);
	for (auto& text : asked) {
		std::transform(text.begin(), text.end(), text.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
	}
	std::vector<const char*> queries;
	for (const auto& text : asked) {
		queries.push_back(text.c_str());
	}
	std::shuffle(queries.begin(), queries.end(), std::mt19937(7));
	for (std::size_t i = 0; i < count; i += 997) {
		if (by_name(asked[i].c_str()) != forms[i].formID || bare_find(bare, asked[i].c_str()) != forms[i].formID) {
			std::fprintf(stderr, "wrong answer for %s\n", asked[i].c_str());
			return 3;
		}
	}

	std::uint64_t sink = 0;
	std::vector<double> ratios;
	double plugin_best = 0;
	double bare_best = 0;
	for (int round = 0; round < 10; ++round) {
		double plugin_rate = 0;
		double bare_rate = 0;
		if (round % 2 == 0) {
			plugin_rate = rate(seconds, queries, by_name, sink);
			bare_rate = rate(seconds, queries, [&](const char* text) { return bare_find(bare, text); }, sink);
		} else {
			bare_rate = rate(seconds, queries, [&](const char* text) { return bare_find(bare, text); }, sink);
			plugin_rate = rate(seconds, queries, by_name, sink);
		}
		ratios.push_back(bare_rate / plugin_rate);  // time per lookup, plugin / bare
		plugin_best = std::max(plugin_best, plugin_rate);
		bare_best = std::max(bare_best, bare_rate);
	}
	std::sort(ratios.begin(), ratios.end());
	std::printf("stores of %zu FormIDs through slot 78 (names kept): %.3f s; bare case-blind map inserts: %.3f s\n", count,
		store_seconds, bare_seconds);
	std::printf("GetFormIDByEditorID: %.2f M/s; bare case-blind boost::unordered_flat_map: %.2f M/s (best rounds)\n",
		plugin_best / 1e6, bare_best / 1e6);
	std::printf("time per lookup, GetFormIDByEditorID / bare map, paired rounds: median %.2fx (%.2fx to %.2fx; goal at most 1.3x)\n",
		(ratios[4] + ratios[5]) / 2, ratios.front(), ratios.back());
	std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
	return 0;
}
