// Start of every search adapter. The results page starts each adapter as a
// child machine with THREAD "ws\NAME.ws(jsrc=N)": N is the source's place in
// the list `sources`. An adapter keeps everything of its own under job. and
// the loop counters ji, jk (names the page never uses, so each child has its
// own); it reads the page's Query.what, Query.where, Query.page and the
// source's entry sources[jsrc] through its parent.
job.id := sources[jsrc].id;
job.name := sources[jsrc].name;
job.hits := 0;
job.error := "";
job.more := "";
// The demo sources name their site as {vendor}: the address the program was
// given with --vendor, which is the update source without its "/update/".
job.vendor := REPLACE(ps5xupdate|"/update/"|"");
// The search words go to the site in its charset: sources[N].charset when
// the source names one, else UTF-8, which addresses use today (a form
// adapter encodes its fields in the charset of the form's page instead).
job.charset := FIRSTOF(sources[jsrc].charset|"utf-8");
job.what := ESCAPE(TOCHARSET(Query.what|job.charset));
job.where := ESCAPE(TOCHARSET(Query.where|job.charset));
job.base := sources[jsrc].url;
job.base := REPLACE(job.base|"{vendor}"|job.vendor);
job.base := REPLACE(job.base|"{what}"|job.what);
job.base := REPLACE(job.base|"{where}"|job.where);
job.page := FIRSTOF(Query.page|"1");
IF job.page < 1 THEN
  job.page := 1;
// Milliseconds a site may stay silent before the request ends with
// "the site did not answer in time": a board answers a search within a few
// seconds, and the user is better served by that line than by a long wait
// (the whole answer has a deadline of its own in the program).
job.silence := 15000;
Http.TimeOut := job.silence;
