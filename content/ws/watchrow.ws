// Called by ws\row.ws for every result row, with job.t, job.c and job.p
// (the title, employer and place as the row shows them, escaped). Sets
//   job.k        the posting's key: the three folded (letter case, blanks
//                and punctuation dropped), so that the same posting on two
//                boards, or written a little differently, is one posting
//   job.new      " new" when the row is new for a watched search the user
//                opened (pnew of the results page holds the new keys),
//                else ""; job.newmark the mark shown before its title
// and, in a background run of a watched search (ws\watch.ws, whose wkeys
// this machine shares), adds the key to wkeys.
// Rows of a search nobody watches cost nothing more.
job.new := "";
job.newmark := "";
IF wkeys <> "" OR pnew <> "" THEN
  CALL "ws\watchkey.ws";
