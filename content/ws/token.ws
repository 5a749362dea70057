// The page token: a secret of this run (ps5xtoken, which the program makes
// from the system's random source at start) written into every form of our
// pages that changes something (saving or deleting a search, switching or
// adding a source). A page changes things only when the request is a POST
// that carries it, so no link, picture or form of another site can make the
// browser change them, and the token never travels in an address.
// Sets ptoken; pvalid is "yes" when the request is such a POST.
ptoken := ps5xtoken;
pvalid := "";
// One condition per IF: a chain of three conditions is not read as all of
// them.
IF ps5xmethod = "POST" AND ptoken <> "" THEN
BEGIN
  IF Query.token = ptoken THEN
    pvalid := "yes";
END;
