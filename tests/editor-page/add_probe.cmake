# Copies the built editor page's index.html from IN to OUT with the probe's
# script tag before </body>.
file(READ ${IN} page)
string(FIND "${page}" "</body>" at REVERSE)
if(at EQUAL -1)
  message(FATAL_ERROR "${IN} has no </body>")
endif()
string(SUBSTRING "${page}" 0 ${at} head)
string(SUBSTRING "${page}" ${at} -1 tail)
file(WRITE ${OUT} "${head}<script type=\"module\" src=\"/probe.js\"></script>\n${tail}")
