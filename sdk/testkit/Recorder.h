#pragma once
// What a mod author's plugin asks of Varnhollow, and what it is answered. The recorder
// points the plugin's imports of GetModuleHandleW, GetModuleHandleA and GetProcAddress
// at its own functions: a look-up of Varnhollow.dll is noted, and each of Varnhollow's
// three exports that the plugin finds is handed out as a function of the recorder's,
// which calls Varnhollow's own and notes the question and the answer. Anything else
// goes to kernel32 unchanged.
//
// Any thread may call through the recorded functions; each note carries the step of the
// game's start it came in (`set_step`).

#include <string>
#include <vector>

#include <windows.h>

namespace testkit
{
	// Starts recording the calls of `plugin`; `varnhollow` is the loaded Varnhollow.dll, or
	// null when the game runs without it.
	void record_calls(HMODULE plugin, HMODULE varnhollow);

	// The step of the game's start that later notes belong to, such as "SFSEPlugin_Load".
	void set_step(std::string step);
	std::string step();

	struct Note
	{
		std::string step;
		std::string text;   // "question -> answer"
	};

	// Every note so far, in order.
	std::vector<Note> notes();
}
