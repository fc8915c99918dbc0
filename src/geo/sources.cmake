# The IP data carried in the executable: packages of the ip-location-db
# project, pinned by version and by the SHA-256 of the package tarball.
# Changing a version here refreshes the databases on the next build.
set(BW_GEO_COUNTRY_PACKAGE "@ip-location-db/dbip-country")
set(BW_GEO_COUNTRY_VERSION "2.3.2026060120")
set(BW_GEO_COUNTRY_SHA256 "78a6009a9c18434e6b690d703431241900d6127ddcd7c26ed48852549ee0df4f")
set(BW_GEO_ASN_PACKAGE "@ip-location-db/asn")
set(BW_GEO_ASN_VERSION "2.3.2026061719")
set(BW_GEO_ASN_SHA256 "b9425daf2f011c28f8586685d4f89166e77627e2c15fd93c6262c3e2dead6153")
