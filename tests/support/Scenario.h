#pragma once
// Scenarios run in a child process: a fatal report ends the process, so a test that
// expects one starts the test program again with a scenario name and reads what the
// child left behind: its exit code, the message boxes it showed and its log.
//
//     VH_SCENARIO(missing_id) { vh::test::StandInHost host; host.load(); host.post_load(); }
//     auto child = vh::test::run_scenario("missing_id");
//     EXPECT_EQ(child.exit_code, 1);

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Host.h"

namespace vh::test
{
	using ScenarioFunction = void (*)(const std::wstring& argument);

	struct ScenarioRegistration
	{
		ScenarioRegistration(const char* name, ScenarioFunction function);
	};

#define VH_SCENARIO(name)                                                                    \
	static void vh_scenario_##name(const std::wstring& argument);                             \
	static const ::vh::test::ScenarioRegistration vh_scenario_registration_##name{ #name,     \
		&vh_scenario_##name };                                                                \
	static void vh_scenario_##name([[maybe_unused]] const std::wstring& argument)

	struct ChildResult
	{
		unsigned long exit_code = 0;
		std::vector<MessageBoxRecord> boxes;   // in the order shown
		std::vector<std::string> log;          // the log file's lines after the child ended
		std::string output;                    // what the child wrote to stdout and stderr
		bool timed_out = false;                // ended by the parent after `timeout` milliseconds
	};

	// Runs a registered scenario in a new process of this program and waits for it.
	ChildResult run_scenario(std::string_view name, std::wstring_view argument = L"");
	// The same with another copy of this program, such as one in a game folder of its own,
	// for `timeout` milliseconds at most.
	ChildResult run_scenario_as(const std::filesystem::path& program, std::string_view name, std::wstring_view argument = L"",
		unsigned long timeout = 120000);

	struct ProgramResult
	{
		unsigned long exit_code = 0;
		std::string output;   // stdout and stderr
		bool timed_out = false;   // ended by the caller after `timeout` milliseconds
	};

	// Runs another program with these arguments (each quoted) and waits for it, for
	// `timeout` milliseconds at most.
	ProgramResult run_program(
		const std::filesystem::path& program, const std::vector<std::wstring>& arguments, unsigned long timeout = 120000);

	// Called from main(): runs the scenario named on the command line, if any, and
	// returns true (the process should then exit 0).
	bool run_scenario_from_command_line(int argc, wchar_t** argv);
}
