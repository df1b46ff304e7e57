// How long the game's threads stand still while the post-load message patches the game,
// in the stand-in game with the real plugin (its probe build), with 8 and with 64 game
// threads running through the patched routes throughout:
//
// - plugin: the time from the first suspension to the last resumption of each stop the
//   plugin made for its code writes, added up (the plugin counts it);
// - floor: in the same process right after, suspending the same threads (every other
//   thread of the process), reading each one's context and resuming them all, with
//   nothing else done: the least any stop can cost.
//
// Goal: the plugin within 1.2x of the floor. Each start is a process of its own (the game
// is patched once per process); each figure is the median over the starts, the floor of
// a start the median of several rounds. Under Wine a suspension is a signal and a server
// round trip, so both figures are far larger than on Windows.
//
// Run it from the shipped configuration: wine64 bench_thread_stops.exe [starts]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <windows.h>
#include <tlhelp32.h>

#include "Host.h"
#include "ProbeREL.h"
#include "Scenario.h"
#include "TweakGame.h"

namespace
{
	using namespace vh::test;
	using namespace vh::test::game;

	double median(std::vector<double> values)
	{
		std::sort(values.begin(), values.end());
		const auto middle = values.size() / 2;
		return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
	}

	double milliseconds(std::int64_t ticks)
	{
		LARGE_INTEGER frequency{};
		::QueryPerformanceFrequency(&frequency);
		return 1000.0 * static_cast<double>(ticks) / static_cast<double>(frequency.QuadPart);
	}

	std::int64_t now()
	{
		LARGE_INTEGER counter{};
		::QueryPerformanceCounter(&counter);
		return counter.QuadPart;
	}

	struct Game
	{
		std::atomic<bool> stop{ false };
		std::atomic<int> started{ 0 };
		std::atomic<long> wrong{ 0 };
	};

	DWORD WINAPI game_thread(void* context)
	{
		auto& game = *static_cast<Game*>(context);
		const int which = game.started++ % 4;
		int payer = 0;
		const auto form = make_form(0x1234);
		while (!game.stop.load(std::memory_order_relaxed)) {
			switch (which) {
			case 0:
				game.wrong += pay_fine_by_call(&payer, 2, true, true) == default_fine_result ? 0 : 1;
				break;
			case 1:
				game.wrong += pay_fine_by_jump(&payer, 3, true, true) == default_fine_result ? 0 : 1;
				break;
			case 2:
				game.wrong += apply_docking_modifier(form.get()) == default_modifier_result ? 0 : 1;
				break;
			default:
				grab(1, 2, 3, 4);
				break;
			}
		}
		return 0;
	}

	// Every other thread of the process, suspended with its context read, then resumed:
	// the ticks from the first suspension to the last resumption.
	std::int64_t floor_round(const std::vector<HANDLE>& threads)
	{
		const auto start = now();
		for (const HANDLE thread : threads) {
			::SuspendThread(thread);
			alignas(16) CONTEXT context{};
			context.ContextFlags = CONTEXT_CONTROL;
			::GetThreadContext(thread, &context);
		}
		for (const HANDLE thread : threads) {
			::ResumeThread(thread);
		}
		return now() - start;
	}

	std::vector<HANDLE> other_threads()
	{
		std::vector<HANDLE> threads;
		const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
		THREADENTRY32 entry{};
		entry.dwSize = sizeof(entry);
		for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
			if (entry.th32OwnerProcessID == ::GetCurrentProcessId() && entry.th32ThreadID != ::GetCurrentThreadId()) {
				if (const HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID)) {
					threads.push_back(thread);
				}
			}
		}
		::CloseHandle(snapshot);
		return threads;
	}

	// One start with `argument` game threads. Prints what it measured, one "key value" a line.
	VH_SCENARIO(stand_still)
	{
		const int count = std::stoi(argument);
		HostOptions options;
		options.plugin = L"VarnhollowProbe.dll";
		StandInHost host(std::move(options));
		if (!host.load()) {
			std::printf("load failed\n");
			return;
		}
		const auto stand_still = reinterpret_cast<probe::StandStill*>(
			reinterpret_cast<void*>(::GetProcAddress(host.module(), "VarnhollowProbe_StandStill")));

		Game game;
		std::vector<HANDLE> threads;
		for (int i = 0; i < count; ++i) {
			threads.push_back(::CreateThread(nullptr, 0, &game_thread, &game, 0, nullptr));
		}
		while (game.started.load() < count) {
			::Sleep(0);
		}
		// The game's threads have run for a while when SFSE sends the message.
		::Sleep(200);
		const auto install_start = now();
		host.post_load();
		const auto install = now() - install_start;

		std::uint64_t stops = 0;
		std::uint64_t ticks = 0;
		stand_still(&stops, &ticks);

		const auto others = other_threads();
		std::vector<double> floors;
		for (int round = 0; round < 9; ++round) {
			floors.push_back(milliseconds(floor_round(others)));
			::Sleep(1);
		}
		game.stop = true;
		for (const HANDLE thread : threads) {
			::WaitForSingleObject(thread, INFINITE);
			::CloseHandle(thread);
		}
		for (const HANDLE thread : others) {
			::CloseHandle(thread);
		}
		std::printf("stops %llu\n", static_cast<unsigned long long>(stops));
		std::printf("threads %zu\n", others.size());
		std::printf("plugin %.3f\n", milliseconds(static_cast<std::int64_t>(ticks)));
		std::printf("floor %.3f\n", median(floors));
		std::printf("install %.3f\n", milliseconds(install));
		std::printf("wrong %ld\n", game.wrong.load());
	}

	std::map<std::string, std::string> parse(const std::string& output)
	{
		std::map<std::string, std::string> values;
		std::size_t begin = 0;
		while (begin < output.size()) {
			auto end = output.find('\n', begin);
			if (end == std::string::npos) {
				end = output.size();
			}
			const auto line = output.substr(begin, end - begin);
			if (const auto space = line.find(' '); space != std::string::npos) {
				auto value = line.substr(space + 1);
				if (!value.empty() && value.back() == '\r') {
					value.pop_back();
				}
				values[line.substr(0, space)] = value;
			}
			begin = end + 1;
		}
		return values;
	}
}

int main(int argc, char** argv)
{
	if (run_scenario_from_command_line(argc, nullptr)) {
		return 0;
	}
	const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
	std::printf("%-12s %6s %8s %12s %12s %8s %12s\n", "game threads", "stops", "stopped", "plugin ms", "floor ms", "ratio",
		"install ms");
	for (const int count : { 8, 64 }) {
		std::vector<double> plugin, floor, ratio, install;
		std::string stops, threads;
		for (int start = 0; start < starts; ++start) {
			const auto child = run_scenario("stand_still", std::to_wstring(count));
			auto values = parse(child.output);
			if (child.exit_code != 0 || values["wrong"] != "0" || values["stops"] != "1") {
				std::fprintf(stderr, "start %d with %d threads went wrong (exit %lu):\n%s\n", start, count, child.exit_code,
					child.output.c_str());
				return 1;
			}
			plugin.push_back(std::stod(values["plugin"]));
			floor.push_back(std::stod(values["floor"]));
			ratio.push_back(plugin.back() / floor.back());
			install.push_back(std::stod(values["install"]));
			stops = values["stops"];
			threads = values["threads"];
		}
		std::printf("%-12d %6s %8s %12.3f %12.3f %7.2fx %12.3f\n", count, stops.c_str(), threads.c_str(), median(plugin),
			median(floor), median(ratio), median(install));
	}
	return 0;
}
