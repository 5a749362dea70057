// Whether pindex may name an entry of a list of pn entries: a whole number
// written as a page writes one (only then is the text of pindex + 0 that of
// pindex; compared with a letter before both, so as texts), from 0 to below
// pn. Any other text would make the list grow to that index. Sets pindexok
// to "yes" or "".
pindexok := "";
pz := pindex + 0;
pa := "x" + pz;
pb := "x" + pindex;
IF pa = pb AND pindex >= 0 THEN
  IF pindex < pn THEN
    pindexok := "yes";
