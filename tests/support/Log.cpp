/*
 * Finds, reads and deletes log files under the user's Documents folder. The path helpers serve
 * both the line reader and the removal, and log_messages() works on the reader's lines. The file
 * is opened anew on each call, so a result shows the log as it stood then.
 */
#include "Log.h"

#include <fstream>

#include <windows.h>
#include <shlobj.h>

namespace vh::test
{
	std::filesystem::path log_folder()
	{
		PWSTR known = nullptr;
		std::filesystem::path folder;
		if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &known)) && known != nullptr) {
			folder = std::filesystem::path(known) / L"My Games" / L"Starfield" / L"SFSE" / L"Logs";
		}
		::CoTaskMemFree(known);
		return folder;
	}

	std::filesystem::path log_path(const std::string& name)
	{
		return log_folder() / std::filesystem::u8path(name + ".log");
	}

	std::vector<std::string> log_lines(const std::string& name)
	{
		std::vector<std::string> lines;
		std::ifstream in(log_path(name), std::ios::binary);
		for (std::string line; std::getline(in, line);) {
			if (!line.empty() && line.back() == '\r') {
				line.pop_back();
			}
			lines.push_back(line);
		}
		return lines;
	}

	std::vector<std::string> log_messages(const std::string& name)
	{
		std::vector<std::string> messages;
		for (const auto& line : log_lines(name)) {
			// "[12:34:56.789] [ 1234] [I] message": the message follows the third "] ".
			std::size_t at = 0;
			for (int field = 0; field < 3 && at != std::string::npos; ++field) {
				// For the sample line `at` goes 15, 23, 27. A line with fewer than three marks
				// ends at npos and is kept whole.
				at = line.find("] ", at);
				if (at != std::string::npos) {
					at += 2;
				}
			}
			messages.push_back(at == std::string::npos ? line : line.substr(at));
		}
		return messages;
	}

	void remove_log(const std::string& name)
	{
		// With the error code passed in, a failed removal does not throw.
		std::error_code ec;
		std::filesystem::remove(log_path(name), ec);
	}
}
