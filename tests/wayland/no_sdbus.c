/* Stands in for a libsystemd.so.0 that carries no sd-bus. */
int peekarooNoSdBus = 0;
