// The last line of every adapter: what the search of this source came to.
// job.error (set by the adapter) wins; then a failed request, by its
// Http.ErrorCode; else the number of rows written. The line is a paragraph,
// never a list item: it arrives among the rows in the results page's
// container, and the page's script moves it into the status panel; without
// scripting it stays there, unnumbered (style.css counts only job rows).
// The HTTP client's own codes for a request it ended itself (HTTP status
// codes stay below them).
job.refused := "886";
job.relocations := "887";
job.timedout := "888";
job.toolarge := "889";
job.state := "ok";
job.code := Http.ErrorCode;
IF job.code = "" OR job.error <> "" THEN
  job.code := "0";
IF job.code <> "0" THEN
BEGIN
  job.error := "the site answered with the error " + Http.ErrorCode;
  IF Http.Headers = "" THEN
    job.error := "the site could not be reached (error " + Http.ErrorCode + ")";
// No answer within the time-out, or not the whole answer by its deadline.
  IF Http.ErrorCode = job.timedout THEN
    job.error := "the site did not answer in time";
// A relocation to another scheme, to this computer or to the program itself.
  IF Http.ErrorCode = job.refused THEN
    job.error := "the site sent the search to an address it may not reach";
  IF Http.ErrorCode = job.relocations THEN
    job.error := "the site relocated the search too many times";
// More than a request keeps in memory (32 MiB).
  IF Http.ErrorCode = job.toolarge THEN
    job.error := "the answer was larger than 32 MiB";
END;
job.text := job.hits + " results";
IF job.hits = 1 THEN
  job.text := "1 result";
IF job.hits = 0 THEN
BEGIN
  job.state := "none";
  job.text := "no results";
END;
IF job.more <> "" THEN
  job.text := job.text + " on this page, more on the next";
IF job.error <> "" THEN
BEGIN
  job.state := "error";
  job.text := "error: " + job.error;
END;
Output "<p class=""status " + job.state + """ data-source=""" + job.id + """><b>" + job.name + "</b>: " + job.text + "</p>";
