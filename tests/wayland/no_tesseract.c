/* Stands in for a libtesseract.so.5 that is not the engine. */
int peekarooNoTesseract = 0;
