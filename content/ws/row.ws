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
// The row is a <div class="job"> in the results page's neutral container:
// data-date holds the ISO date (empty when the site's date is none), by
// which the page's script puts each row at its place as it arrives, newest
// first; it comes with the start tag, so it is there before the rest of the
// row has been parsed. The source's name is the row's last element.
job.t := HTMLESCAPE(HTMLTEXT(job.title));
job.c := HTMLESCAPE(HTMLTEXT(job.company));
job.p := HTMLESCAPE(HTMLTEXT(job.place));
job.dt := HTMLTEXT(job.date);
job.iso := ISODATE(job.dt);
job.dt := HTMLESCAPE(FIRSTOF(job.iso|job.dt));
job.l := HTMLESCAPE(URLJOIN(""|job.link));
IF SUBSTR(job.l|1|7) <> "http://" AND SUBSTR(job.l|1|8) <> "https://" THEN
  job.l := "";
IF job.t = "" THEN
  job.t := "(no title)";
// A watched search's key of the row, and its "new" mark (ws\watchrow.ws).
CALL "ws\watchrow.ws";
job.html := "<div class=""job" + job.new + """ data-source=""" + job.id + """ data-date=""" + job.iso + """>" + job.newmark;
IF job.l = "" THEN
  job.html := job.html + "<span class=""title"">" + job.t + "</span>";
IF job.l <> "" THEN
  job.html := job.html + "<a class=""title"" href=""" + job.l + """ target=""_blank"" rel=""noopener noreferrer"">" + job.t + "</a>";
job.html := job.html + " <span class=""company"">" + job.c + "</span> <span class=""place"">" + job.p + "</span>";
job.html := job.html + " <span class=""date"">" + job.dt + "</span> <span class=""source"">" + job.name + "</span></div>";
Output job.html;
job.hits +:= 1;
