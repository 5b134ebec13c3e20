/* Added to lld's own layout of every module: the call stubs of the
   procedure linkage table go before the code instead of after it, beside
   the code that a run executes (the ordered start of .text); at the end
   they would keep the last block of the cold code resident. */
SECTIONS { .plt : { *(.plt) } } INSERT BEFORE .text;
