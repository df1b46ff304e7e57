// main() of every game test program: either one child scenario, or the test suite.
#include <cstdio>

#include <gtest/gtest.h>
#include <windows.h>

#include "Scenario.h"

namespace
{
	// A crash ends the program with the exception's code and a line that names it. Left
	// to Wine, an unhandled exception starts its debugger, which prints a dump and may
	// end the process with exit status 0: a crash would then pass for a success.
	LONG WINAPI report_crash(EXCEPTION_POINTERS* exception)
	{
		const auto& record = *exception->ExceptionRecord;
		std::fprintf(stderr, "unhandled exception 0x%08lX at %p in thread %lu\n", record.ExceptionCode, record.ExceptionAddress,
			::GetCurrentThreadId());
		std::fflush(stderr);
		std::fflush(stdout);
		::TerminateProcess(::GetCurrentProcess(), record.ExceptionCode);
		return EXCEPTION_EXECUTE_HANDLER;
	}
}

int main(int argc, char** argv)
{
	::SetUnhandledExceptionFilter(&report_crash);
	if (vh::test::run_scenario_from_command_line(argc, nullptr)) {
		return 0;
	}
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
