# Package of zeqkitrte.
