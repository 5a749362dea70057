// The update script: run at start-up before anything else (not as a page).
// It fetches the list "remote.txt" from the update source in the global
// variable ps5xupdate (the address ends with "/"), compares what it offers
// with what is installed, and downloads each newer file next to its
// installed one under the name the program installs it from:
//   NAME.pak  -> NAME.pak.new   (put in place at the next read of that folder)
//   ps5x      -> ps5x.new       (put in place through a restart)
// each with its signature (the same name followed by ".sig") fetched first,
// so the file never waits without it. The program installs nothing whose
// signature does not check out against its update key.
//
// remote.txt is a variable file:
//   remote.version=2.13              the program's version on offer (optional)
//   remote.archives[0].name=html     an archive on offer ...
//   remote.archives[0].build=2       ... and its build number
// An installed archive's build number is its entry "build"; the installed
// program's version is "version" in res\mastertype.
//
// Every download raises HttpGET and HttpData, which the update window follows.
IF ps5xupdate = "" THEN
  HALT;
Http.URL := ps5xupdate + "remote.txt";
Http.Filename := "";
HTTP.GET;
IF Http.ErrorCode <> "0" THEN
  HALT;
WRITE Http.Source TO "update\remote.txt";
LOAD "update\remote.txt";
LOAD "res\mastertype";
// Archives: only the ones the program has, by name, so that no name from the
// list can point a download anywhere else.
uknown := "/html/ws/res/images/";
FOR ui := 0 TO remote.archives.Count DO
BEGIN
  uname := LOWERCASE(remote.archives[ui].name);
  ukey := "/" + uname + "/";
  uok := "";
  IF ukey IN uknown AND uname <> "" THEN
    uok := "yes";
  IF "/" IN uname OR "\" IN uname THEN
    uok := "";
  ubuild := READ(uname+"\build");
  IF uok <> "" AND remote.archives[ui].build > ubuild THEN
  BEGIN
    Http.URL := ps5xupdate + uname + ".pak.sig";
    Http.Filename := uname + ".pak.new.sig";
    HTTP.GET;
    IF Http.ErrorCode = "0" THEN
    BEGIN
      Http.URL := ps5xupdate + uname + ".pak";
      Http.Filename := uname + ".pak.new";
      HTTP.GET;
    END;
  END;
END;
// The program: newer when its major number is higher, or equal with a
// higher minor number.
IF remote.version <> "" THEN
BEGIN
  urmaj := SPLIT(remote.version+"."|"."|0);
  urmin := SPLIT(remote.version+"."|"."|1);
  ulmaj := SPLIT(version+"."|"."|0);
  ulmin := SPLIT(version+"."|"."|1);
  unewer := "";
  IF urmaj > ulmaj THEN
    unewer := "yes";
  IF urmaj = ulmaj AND urmin > ulmin THEN
    unewer := "yes";
  IF unewer <> "" THEN
  BEGIN
    Http.URL := ps5xupdate + "ps5x.sig";
    Http.Filename := "ps5x.new.sig";
    HTTP.GET;
    IF Http.ErrorCode = "0" THEN
    BEGIN
      Http.URL := ps5xupdate + "ps5x";
      Http.Filename := "ps5x.new";
      HTTP.GET;
    END;
  END;
END;
