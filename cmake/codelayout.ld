/* Added to lld's own layout of every module. The call stubs of the
   procedure linkage table go before the code instead of after it, beside
   the code that a run executes (the ordered start of .text); at the end
   they would keep the last block of the cold code resident. The tables
   read only when an exception passes (the unwind data, its search table
   and the exception tables) go after the code, in a read-only segment of
   their own: between the dynamic symbols and the constants that loading
   reads they would be mapped in with them. A module with an ordering of
   its functions links with this layout made by tools/hotorder.py --script
   instead, which puts the executed code into a segment of its own. */
/* The executed code */
SECTIONS { .plt : { *(.plt) } } INSERT BEFORE .text;
/* The tables */
SECTIONS {
  .eh_frame_hdr : { *(.eh_frame_hdr) }
  .eh_frame : { KEEP(*(.eh_frame)) }
  .gcc_except_table : { *(.gcc_except_table .gcc_except_table.*) }
} INSERT AFTER .text;
