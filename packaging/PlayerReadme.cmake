# Writes the players' read-me of the plugin's archive: README.md up to its section
# "For mod authors", which is all a player needs and links only within itself.
#   vh_readme_source       the project's README.md
#   vh_readme_destination  the file to write
file(READ "${vh_readme_source}" vh_readme)
string(FIND "${vh_readme}" "\n## For mod authors\n" vh_readme_end)
if(vh_readme_end EQUAL -1)
  message(FATAL_ERROR "${vh_readme_source} has no section \"## For mod authors\" to end the players' read-me at")
endif()
string(SUBSTRING "${vh_readme}" 0 ${vh_readme_end} vh_readme)
string(REGEX REPLACE "\n+$" "" vh_readme "${vh_readme}")
file(WRITE "${vh_readme_destination}" "${vh_readme}\n")
