// The head of every page of the program and its navigation bar, up to the
// opening <main>. A page calls it first in its script, after setting
//   ptitle    the page's name in the window title
//   pcurrent  the address of its navigation entry ("/html/search.htm"),
//             which the bar marks as the current page; empty when it has none
//   phead     further lines for the head (a script the page needs), or empty
// It runs inline in the page's machine (CALL), so its lines go out before
// the page's own. The page's markup before its script is only the doctype
// and the opening <html>; after the script it closes </main>, </body> and
// </html>.
Output "<head>";
Output "<meta charset=""windows-1252"">";
Output "<meta name=""viewport"" content=""width=device-width, initial-scale=1"">";
Output "<title>Pellar Scout - " + ptitle + "</title>";
Output "<link rel=""stylesheet"" href=""/html/style.css"">";
Output "<link rel=""icon"" href=""/images/logo.svg"" type=""image/svg+xml"">";
IF phead <> "" THEN
  Output phead;
Output "</head>";
Output "<body>";
Output "<header><a class=""brand"" href=""/html/search.htm""><img src=""/images/logo.svg"" alt="""" width=""28"" height=""28"">Pellar Scout</a>";
// The bar's entries: addresses and captions, each list with a comma after
// every item (SPLIT returns only pieces that a separator ends).
pnavfiles := "/html/search.htm,/html/history.htm,/html/sources.htm,/html/help.html,";
pnavnames := "Search,History,Sources,Help,";
pnav := "<nav aria-label=""Pages"">";
pni := 0;
WHILE SPLIT(pnavfiles|","|pni) <> "" DO
BEGIN
  pnavfile := SPLIT(pnavfiles|","|pni);
  pnavmark := "";
  IF pnavfile = pcurrent THEN
    pnavmark := " aria-current=""page""";
  pnav := pnav + "<a href=""" + pnavfile + """" + pnavmark + ">" + SPLIT(pnavnames|","|pni) + "</a>";
  pni +:= 1;
END;
Output pnav + "</nav></header>";
Output "<main>";
