// Any job feed: RSS 0.9x, 1.0 and 2.0, Atom 0.3 and 1.0, with or without
// namespace prefixes (<rss:item>, <atom:entry>). The source's url is the
// feed's address with {what} and {where} where the search words go, for
// example
//   http://jobs.example/feed?q={what}&l={where}
// Each item gives a row: its title (title, else dc:title or media:title; one
// typed as HTML, or RSS text holding markup, shown as the text it is), its
// link (an alternate link, else a guid that is a permalink), made absolute
// against xml:base and the feed's own address, and its date (pubDate,
// dc:date, dcterms:modified, updated, published, modified, issued ...). Feeds
// have no common element for the employer and the place:
// sources[N].company and sources[N].place name the elements that hold them
// (job:company, name, category ..., found at any depth in the item); without
// them those columns stay empty. The row's texts are handed to row.ws as
// HTML.
CALL "ws\begin.ws";
IF job.page > 1 THEN
  HALT;
Http.URL := job.base;
HTTP.GET;
// What the document is, by its root element.
job.root := LOWERCASE(XMLNAME(Http.Source));
IF ":" IN job.root THEN
  job.root := job.root >>> ":";
job.kind := CASE(job.root="rss"|"rss"|job.root="rdf"|"rss"|job.root="channel"|"rss"|job.root="feed"|"atom");
job.n := 0;
IF Http.ErrorCode = "0" AND job.kind = "" THEN
  job.error := "the address does not give an RSS or Atom feed";
IF job.kind <> "" THEN
BEGIN
// Relative links resolve against the feed's address (after relocations,
// and as its Content-Location names it), then each xml:base on the way.
  job.fbase := Http.URL;
  IF "Content-Location:" IN Http.Headers THEN
    job.fbase := URLJOIN(job.fbase|Http.Headers>>>!"Content-Location:"><<#13);
  job.fbase := URLJOIN(job.fbase|XMLATTR(Http.Source|"xml:base"));
  IF job.root = "rss" THEN
    job.fbase := URLJOIN(job.fbase|XMLATTR(Http.Source|"xml:base"|"channel"));
  job.n := XMLITEMS(Http.Source|"item entry"|job.items);
END;
FOR ji := 0 TO job.n DO
BEGIN
  job.row := job.items[ji];
  job.ibase := URLJOIN(job.fbase|XMLATTR(job.row|"xml:base"));
// The title as HTML: Atom's text constructs by their type (and Atom 0.3's
// mode), RSS text as HTML when it holds markup or references.
  job.el := XMLCHILD(job.row|"title dc:title dcterms:title media:title *:title");
  job.ty := LOWERCASE(XMLATTR(job.el|"type")+" "+XMLATTR(job.el|"mode"));
  job.title := XMLTEXT(job.el);
  IF "base64" IN job.ty THEN
    job.title := FROMCHARSET(BASE64(job.title)|"");
  job.tk := CASE("xhtml"~job.ty|"xhtml"|"html"~job.ty|"html"|"text"~job.ty|"text"|job.kind="atom"|"text"|"rss");
  IF job.tk = "rss" THEN
  BEGIN
    job.tk := "text";
    IF "</" IN job.title OR "/>" IN job.title THEN
      job.tk := "html";
    IF "&" IN job.title OR "<br" IN job.title THEN
      job.tk := "html";
  END;
  IF job.tk = "xhtml" AND "base64" !IN job.ty THEN
    job.title := XMLINNER(job.el);
// Elements written into a text title (not allowed, but sites do) are markup.
  IF job.tk = "text" AND "base64" !IN job.ty THEN
  BEGIN
    job.x := XMLINNER(job.el);
    IF "<" IN job.x AND "<![CDATA[" !IN job.x THEN
      job.tk := "html";
  END;
  IF job.tk = "text" THEN
    job.title := HTMLESCAPE(job.title);
// The link: the first link element, unless there are several or it says
// what it is (Atom), when feedlink.ws picks one; else the guid, unless it
// says it is no permalink (RSS 2.0 counts a guid without isPermaLink as one).
  job.el := XMLCHILD(job.row|"link *:link");
  job.link := FIRSTOF(XMLATTR(job.el|"href")|XMLTEXT(job.el));
  IF XMLATTR(job.el|"rel") <> "" OR XMLCHILD(job.row|"link *:link"|1) <> "" THEN
    CALL "ws\feedlink.ws";
  IF job.link = "" THEN
  BEGIN
    job.el := XMLCHILD(job.row|"guid *:guid");
    job.g := XMLTEXT(job.el);
    IF LOWERCASE(XMLATTR(job.el|"isPermaLink")) <> "false" THEN
      job.link := job.g;
  END;
  IF job.link <> "" THEN
    job.link := URLJOIN(URLJOIN(job.ibase|XMLATTR(job.el|"xml:base"))|job.link);
  job.el := XMLCHILD(job.row|"pubDate dc:date dcterms:modified updated published modified issued dcterms:issued dcterms:created created *:pubDate *:updated *:published *:date");
  job.date := XMLTEXT(job.el);
  job.company := "";
  job.place := "";
  IF sources[jsrc].company <> "" THEN
  BEGIN
    job.el := XMLFIND(job.row|sources[jsrc].company);
    job.company := FIRSTOF(XMLTEXT(job.el)|XMLATTR(job.el|"term")|XMLATTR(job.el|"label"));
  END;
  IF sources[jsrc].place <> "" THEN
  BEGIN
    job.el := XMLFIND(job.row|sources[jsrc].place);
    job.place := FIRSTOF(XMLTEXT(job.el)|XMLATTR(job.el|"term")|XMLATTR(job.el|"label"));
  END;
  CALL "ws\row.ws";
END;
CALL "ws\status.ws";
