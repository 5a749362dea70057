// Any job feed in RSS 2.0 or Atom. The source's url is the feed's address with
// {what} and {where} where the search words go (URL-encoded), for example
//   http://jobs.example/feed?q={what}&l={where}
// Items give the title, the link and the date (pubDate, or Atom's updated or
// published). Feeds have no common element for the employer and the place:
// sources[N].company and sources[N].place name the elements that hold them
// (job:company, author, name, category ...); without them those columns stay
// empty.
CALL "ws\begin.ws";
IF job.page > 1 THEN
  HALT;
Http.URL := job.base;
HTTP.GET;
job.rest := Http.Source;
job.item := "<item";
job.end := "</item>";
IF "<entry" IN job.rest THEN
BEGIN
  job.item := "<entry";
  job.end := "</entry>";
END;
job.kind := "";
IF "<rss" IN job.rest OR "<feed" IN job.rest THEN
  job.kind := "feed";
IF "<rdf" IN job.rest THEN
  job.kind := "feed";
IF Http.ErrorCode = "0" AND job.kind = "" THEN
  job.error := "the address does not give an RSS or Atom feed";
WHILE job.item IN job.rest DO
BEGIN
  job.rest := job.rest >>> job.item;
  job.row := job.rest ><< job.end;
  job.el := "title";
  CALL "ws\element.ws";
  job.title := job.val;
  job.el := "link";
  CALL "ws\element.ws";
  job.link := job.val;
  job.el := "pubDate";
  CALL "ws\element.ws";
  job.date := job.val;
  IF job.date = "" THEN
  BEGIN
    job.el := "updated";
    CALL "ws\element.ws";
    job.date := job.val;
  END;
  IF job.date = "" THEN
  BEGIN
    job.el := "published";
    CALL "ws\element.ws";
    job.date := job.val;
  END;
  job.company := "";
  job.place := "";
  job.el := sources[jsrc].company;
  IF job.el <> "" THEN
  BEGIN
    CALL "ws\element.ws";
    job.company := job.val;
  END;
  job.el := sources[jsrc].place;
  IF job.el <> "" THEN
  BEGIN
    CALL "ws\element.ws";
    job.place := job.val;
  END;
  CALL "ws\row.ws";
END;
CALL "ws\status.ws";
