/* Added to lld's own layout of every module. The call stubs of the
   procedure linkage table go before the code instead of after it, beside
   the code that a run executes (the ordered start of .text); at the end
   they would keep the last block of the cold code resident. The exception
   tables, read only when an exception passes, go after the unwind data at
   the end of the read-only segment instead of between the dynamic symbols
   and the constants that loading reads. */
SECTIONS { .plt : { *(.plt) } } INSERT BEFORE .text;
SECTIONS { .gcc_except_table : { *(.gcc_except_table .gcc_except_table.*) } } INSERT AFTER .eh_frame;
