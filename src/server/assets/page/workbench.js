const isThinClient = __TEVLO_THIN_CLIENT__;
