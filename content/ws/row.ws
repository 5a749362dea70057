// Writes one result row from job.title, job.company, job.place, job.date and
// job.link (absolute). The texts are HTML as the site wrote it (a feed's
// plain text escaped by feed.ws): what a browser would show of it is taken
// (tags stripped, a script's or style's content dropped, references decoded)
// and written again escaped, so that whatever a site sends, the row cannot
// carry markup into our page; characters beyond the page's code page stay
// references. The date is written as YYYY-MM-DD when it is one in a form
// feeds and job sites use (ISO 8601, RFC 822, 28 Jun 2024, 28/06/2024 and
// more, see ISODATE(; with a time and a zone, the day in UTC), else as it
// is. A link that is not http or https is dropped.
job.t := HTMLESCAPE(HTMLTEXT(job.title));
job.c := HTMLESCAPE(HTMLTEXT(job.company));
job.p := HTMLESCAPE(HTMLTEXT(job.place));
job.dt := HTMLTEXT(job.date);
job.dt := HTMLESCAPE(FIRSTOF(ISODATE(job.dt)|job.dt));
job.l := HTMLESCAPE(URLJOIN(""|job.link));
IF SUBSTR(job.l|1|7) <> "http://" AND SUBSTR(job.l|1|8) <> "https://" THEN
  job.l := "";
IF job.t = "" THEN
  job.t := "(no title)";
// A watched search's key of the row, and its "new" mark (ws\watchrow.ws).
CALL "ws\watchrow.ws";
job.html := "<li class=""job" + job.new + """ data-source=""" + job.id + """>" + job.newmark;
IF job.l = "" THEN
  job.html := job.html + "<span class=""title"">" + job.t + "</span>";
IF job.l <> "" THEN
  job.html := job.html + "<a class=""title"" href=""" + job.l + """ target=""_blank"" rel=""noopener noreferrer"">" + job.t + "</a>";
job.html := job.html + " <span class=""company"">" + job.c + "</span> <span class=""place"">" + job.p + "</span>";
job.html := job.html + " <span class=""date"">" + job.dt + "</span> <span class=""source"">" + job.name + "</span></li>";
Output job.html;
job.hits +:= 1;
