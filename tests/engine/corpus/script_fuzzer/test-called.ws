Output "called one";
called := "yes";
