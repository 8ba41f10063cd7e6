namespace pn_test {}
