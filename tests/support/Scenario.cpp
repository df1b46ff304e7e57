/*
 * Runs code in child processes and collects what they leave behind. The parent's calls all go
 * through one launcher, which sends the child's stdout and stderr to a file in a fresh folder,
 * waits up to a limit and reads the file back. A scenario run also names a second file through
 * VH_BOX_FILE and parses the message boxes from it. On the child's side, the scenario is looked up
 * by name in a map that registration objects fill before main() runs.
 */
#include "Scenario.h"

#include <cstdio>
#include <map>
#include <sstream>

#include <windows.h>
#include <shellapi.h>

#include "Log.h"

namespace vh::test
{
	namespace
	{
		std::map<std::string, ScenarioFunction>& scenarios()
		{
			// A local static is built at first use, so a registration object in another source
			// file can add to the map during static initialization, whatever order the files are
			// initialized in.
			static std::map<std::string, ScenarioFunction> registered;
			return registered;
		}

		std::wstring unhex(std::string_view hex)
		{
			std::wstring text;
			// Four hex digits make one UTF-16 unit: "00480069" gives "Hi". A tail of fewer than
			// four digits is dropped.
			for (std::size_t i = 0; i + 4 <= hex.size(); i += 4) {
				text.push_back(static_cast<wchar_t>(std::stoul(std::string(hex.substr(i, 4)), nullptr, 16)));
			}
			return text;
		}

		std::vector<MessageBoxRecord> read_boxes(const std::filesystem::path& file)
		{
			std::vector<MessageBoxRecord> records;
			std::istringstream in(read_file(file));
			for (std::string line; std::getline(in, line);) {
				std::vector<std::string> fields;
				std::istringstream parts(line);
				for (std::string field; std::getline(parts, field, '\t');) {
					fields.push_back(field);
				}
				// Pads a short line so that the indexes below exist. getline yields no field after
				// a final tab, so an empty last field would otherwise be missing.
				fields.resize(6);
				MessageBoxRecord record;
				record.wide = fields[0] == "W";
				record.has_caption = fields[1] == "1";
				record.caption = unhex(fields[2]);
				record.text = unhex(fields[3]);
				record.type = fields[4].empty() ? 0u : static_cast<unsigned>(std::stoul(fields[4]));
				for (const wchar_t c : unhex(fields[5])) {
					record.log_at_box.push_back(static_cast<char>(c));
				}
				records.push_back(std::move(record));
			}
			return records;
		}
	}

	ScenarioRegistration::ScenarioRegistration(const char* name, ScenarioFunction function)
	{
		scenarios()[name] = function;
	}

	ChildResult run_scenario(std::string_view name, std::wstring_view argument)
	{
		wchar_t self[MAX_PATH * 4];
		const DWORD length = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
		return run_scenario_as(std::filesystem::path(std::wstring(self, length)), name, argument);
	}

	namespace
	{
		struct Launched
		{
			unsigned long exit_code = 0;
			std::string output;
			bool timed_out = false;
		};

		// Runs `command` (the program's quoted path first) with stdout and stderr sent to
		// a file, and waits up to `timeout` milliseconds for it (two minutes by default).
		Launched launch(const std::filesystem::path& program, std::wstring command, unsigned long timeout = 120000)
		{
			const auto dir = fresh_dir(L"vh-child");
			const auto output_file = dir / L"output.txt";
			// The TRUE makes the file handle inheritable; together with the TRUE given to
			// CreateProcessW it lets the child write there.
			SECURITY_ATTRIBUTES inherit{ sizeof(inherit), nullptr, TRUE };
			HANDLE output = ::CreateFileW(output_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
				CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);

			STARTUPINFOW startup{};
			startup.cb = sizeof(startup);
			startup.dwFlags = STARTF_USESTDHANDLES;
			startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
			startup.hStdOutput = output;
			startup.hStdError = output;
			PROCESS_INFORMATION process{};
			Launched result;
			// CreateProcessW may write into the command line, so it gets the string's own mutable
			// buffer.
			const BOOL started = ::CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
				nullptr, &startup, &process);
			::CloseHandle(output);
			if (!started) {
				result.exit_code = 0xDEAD;
				return result;
			}
			// TerminateProcess only starts the ending, so the second wait is needed before the
			// exit code is final and the output file is complete.
			if (::WaitForSingleObject(process.hProcess, timeout) == WAIT_TIMEOUT) {
				result.timed_out = true;
				::TerminateProcess(process.hProcess, 0xDEAD);
				::WaitForSingleObject(process.hProcess, INFINITE);
			}
			DWORD code = 0;
			::GetExitCodeProcess(process.hProcess, &code);
			::CloseHandle(process.hThread);
			::CloseHandle(process.hProcess);
			result.exit_code = code;
			result.output = read_file(output_file);
			return result;
		}
	}

	ChildResult run_scenario_as(
		const std::filesystem::path& program, std::string_view name, std::wstring_view argument, unsigned long timeout)
	{
		const auto box_file = fresh_dir(L"vh-child") / L"boxes.txt";
		std::wstring command = L"\"" + program.wstring() + L"\" --vh-scenario " + std::wstring(name.begin(), name.end());
		if (!argument.empty()) {
			command += L" \"" + std::wstring(argument) + L"\"";
		}

		::SetEnvironmentVariableW(L"VH_BOX_FILE", box_file.c_str());
		// The child copies the parent's environment when it starts, so the variable must be set
		// before the launch. It is cleared afterwards so that later children do not inherit it. It
		// belongs to the whole process, so two calls must not overlap.
		const auto launched = launch(program, std::move(command), timeout);
		::SetEnvironmentVariableW(L"VH_BOX_FILE", nullptr);

		ChildResult result;
		result.exit_code = launched.exit_code;
		result.output = launched.output;
		result.timed_out = launched.timed_out;
		// A child that never started or was ended at the timeout reports 0xDEAD, and its boxes and
		// log stay empty.
		if (!launched.timed_out && launched.exit_code != 0xDEAD) {
			result.boxes = read_boxes(box_file);
			result.log = log_lines();
		}
		return result;
	}

	ProgramResult run_program(
		const std::filesystem::path& program, const std::vector<std::wstring>& arguments, unsigned long timeout)
	{
		std::wstring command = L"\"" + program.wstring() + L"\"";
		for (const auto& argument : arguments) {
			command += L" \"" + argument + L"\"";
		}
		const auto launched = launch(program, std::move(command), timeout);
		return { launched.exit_code, launched.output, launched.timed_out };
	}

	bool run_scenario_from_command_line(int, wchar_t**)
	{
		// Reads the process's wide command line itself, so both parameters go unused and may be
		// null.
		int count = 0;
		LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
		if (args == nullptr || count < 3 || std::wstring_view(args[1]) != L"--vh-scenario") {
			if (args) {
				::LocalFree(args);
			}
			return false;
		}
		// The strings live in the block that LocalFree releases, so they are copied first.
		const std::wstring wide_name = args[2];
		const std::wstring argument = count > 3 ? args[3] : L"";
		::LocalFree(args);

		const std::string name(wide_name.begin(), wide_name.end());
		const auto it = scenarios().find(name);
		// Exit code 97 keeps a misspelt name from passing as success.
		if (it == scenarios().end()) {
			std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
			std::fflush(stderr);
			std::exit(97);
		}
		it->second(argument);
		std::fflush(stdout);
		return true;
	}
}
