// Jobfinder A of the demo world: a search form sent with GET (fields q and l)
// and one list of results, each row a <div class="result">.
CALL "ws\begin.ws";
IF job.page > 1 THEN
  HALT;
Http.URL := job.base + "search?q=" + job.what + "&l=" + job.where;
HTTP.GET;
job.rest := Http.Source;
job.against := Http.URL;
WHILE "<div class=""result"">" IN job.rest DO
BEGIN
  job.rest := job.rest >>> "<div class=""result"">";
  job.row := job.rest ><< "</div>";
  job.href := job.row >>> "href=""" ><< """";
  CALL "ws\url.ws";
  job.link := job.abs;
  job.title := job.row >>> "<h2>" ><< "</h2>";
  job.company := job.row >>> "class=""co"">" ><< "</span>";
  job.place := job.row >>> "class=""loc"">" ><< "</span>";
  job.date := job.row >>> "class=""date"">" ><< "</span>";
  CALL "ws\row.ws";
END;
CALL "ws\status.ws";
